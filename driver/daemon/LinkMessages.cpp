#include "driver/daemon/LinkMessages.h"

#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>

#include "driver/linux/CaptureVeth.h"
#include "platform/Netlink.h"
#include "platform/SystemError.h"

namespace driver::daemon {
namespace {

constexpr std::size_t Align4(std::size_t size) { return (size + 3) & ~std::size_t{3}; }
constexpr std::size_t kMessageHeader = Align4(sizeof(nlmsghdr));
constexpr std::size_t kAttributeHeader = Align4(sizeof(rtattr));

std::uint32_t U32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t value = 0;
  if (size >= sizeof value) std::memcpy(&value, data, sizeof value);
  return value;
}

std::string Text(const std::uint8_t* data, std::size_t size) {
  const void* end = std::memchr(data, 0, size);
  const std::size_t length = end ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - data) : size;
  return std::string(reinterpret_cast<const char*>(data), length);
}

}  // namespace

std::optional<LinkRecord> ParseLinkMessage(const nlmsghdr& message) {
  if (message.nlmsg_len < kMessageHeader + sizeof(ifinfomsg)) return std::nullopt;
  const auto* payload = reinterpret_cast<const std::uint8_t*>(&message) + kMessageHeader;
  const std::size_t size = message.nlmsg_len - kMessageHeader;
  ifinfomsg info;
  std::memcpy(&info, payload, sizeof info);
  LinkRecord link;
  link.Index = info.ifi_index;
  link.Type = info.ifi_type;
  link.Flags = info.ifi_flags;

  std::size_t offset = Align4(sizeof(ifinfomsg));
  while (size > offset && size - offset >= sizeof(rtattr)) {
    rtattr attribute;
    std::memcpy(&attribute, payload + offset, sizeof attribute);
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > size - offset) break;
    const std::uint8_t* data = payload + offset + kAttributeHeader;
    const std::size_t length = attribute.rta_len - std::min<std::size_t>(attribute.rta_len, kAttributeHeader);
    switch (attribute.rta_type) {
      case IFLA_IFNAME:
        link.Name = Text(data, length);
        break;
      case IFLA_MTU:
        link.Mtu = U32(data, length);
        break;
      case IFLA_OPERSTATE:
        if (length >= 1) link.OperState = data[0];
        break;
      case IFLA_CARRIER:
        if (length >= 1) link.Carrier = data[0] != 0;
        break;
      case IFLA_ADDRESS:
        if (length == link.Mac.size()) {
          std::memcpy(link.Mac.data(), data, length);
          link.HasMac = true;
        }
        break;
      default:
        break;
    }
    offset += Align4(attribute.rta_len);
  }
  return link;
}

bool IsEthernetLike(const LinkRecord& link) {
  return link.Type == ARPHRD_ETHER && (link.Flags & IFF_LOOPBACK) == 0 && !link.Name.empty() &&
         !linux_binding::IsCaptureLinkName(link.Name);
}

bool IsRunning(const LinkRecord& link) { return (link.Flags & IFF_UP) != 0 && (link.Flags & IFF_RUNNING) != 0; }

std::vector<LinkRecord> DumpLinks(platform::NetlinkSocket& socket) {
  platform::NetlinkMessage request(RTM_GETLINK, 0);
  request.AddFamilyHeader<ifinfomsg>().ifi_family = AF_UNSPEC;
  std::vector<LinkRecord> links;
  socket.Dump("RTM_GETLINK", request, [&](const nlmsghdr& message) {
    if (message.nlmsg_type != RTM_NEWLINK) return;
    if (auto link = ParseLinkMessage(message)) links.push_back(std::move(*link));
  });
  return links;
}

std::optional<LinkRecord> QueryLink(platform::NetlinkSocket& socket, int index) {
  platform::NetlinkMessage request(RTM_GETLINK, 0);
  auto& header = request.AddFamilyHeader<ifinfomsg>();
  header.ifi_family = AF_UNSPEC;
  header.ifi_index = index;
  std::optional<LinkRecord> found;
  try {
    socket.Request("RTM_GETLINK " + std::to_string(index), request, [&](const nlmsghdr& message) {
      if (message.nlmsg_type == RTM_NEWLINK) found = ParseLinkMessage(message);
    });
  } catch (const platform::SystemError& error) {
    if (error.code() != ENODEV) throw;
  }
  return found;
}

}  // namespace driver::daemon
