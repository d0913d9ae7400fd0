/*
 * Builds rtnetlink link requests and sends each one through the caller's socket. The label passed
 * to Request names the request in any error. CreateVethPair nests the peer's own header and
 * attributes inside IFLA_LINKINFO, IFLA_INFO_DATA and VETH_INFO_PEER. The other functions address
 * an existing link by its index. No state is kept between calls.
 */
#include "driver/linux/VethLinks.h"

#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <sys/socket.h>

#include "platform/Netlink.h"

namespace driver::linux_binding {
namespace {

std::string Describe(const char* request, int index) {
  return std::string(request) + " " + std::to_string(index);
}

}  // namespace

void CreateVethPair(platform::NetlinkSocket& socket, const std::string& name, const std::string& peer,
                    std::uint32_t mtu, int peerNamespaceFd) {
  // NLM_F_EXCL makes an existing name fail rather than reuse that link; the index is 0 because the
  // link does not exist yet.
  platform::NetlinkMessage message = platform::LinkRequest(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, 0);
  message.AddString(IFLA_IFNAME, name);
  if (mtu != 0) message.AddU32(IFLA_MTU, mtu);
  const auto linkInfo = message.BeginNested(IFLA_LINKINFO);
  message.AddString(IFLA_INFO_KIND, "veth");
  const auto data = message.BeginNested(IFLA_INFO_DATA);
  const auto peerInfo = message.BeginNested(VETH_INFO_PEER);
  // The kernel reads the peer's settings as a link request of their own: a zeroed ifinfomsg, with
  // only its family set, followed by the peer's name, mtu and namespace.
  auto& peerHeader = *static_cast<ifinfomsg*>(message.AppendZeroed(sizeof(ifinfomsg)));
  peerHeader.ifi_family = AF_UNSPEC;
  message.AddString(IFLA_IFNAME, peer);
  if (mtu != 0) message.AddU32(IFLA_MTU, mtu);
  if (peerNamespaceFd >= 0) message.AddU32(IFLA_NET_NS_FD, static_cast<std::uint32_t>(peerNamespaceFd));
  // Nests are closed innermost first, so that each length covers everything inside it.
  message.EndNested(peerInfo);
  message.EndNested(data);
  message.EndNested(linkInfo);
  socket.Request("RTM_NEWLINK " + name, message);
}

void DeleteLink(platform::NetlinkSocket& socket, int index) {
  platform::NetlinkMessage message = platform::LinkRequest(RTM_DELLINK, 0, index);
  socket.Request(Describe("RTM_DELLINK", index), message);
}

void SetLinkUp(platform::NetlinkSocket& socket, int index, bool up) {
  platform::NetlinkMessage message(RTM_NEWLINK, 0);
  auto& info = message.AddFamilyHeader<ifinfomsg>();
  info.ifi_family = AF_UNSPEC;
  info.ifi_index = index;
  // ifi_change limits the change to IFF_UP, so the link's other flags stay as they are; ifi_flags
  // carries the new value.
  info.ifi_change = IFF_UP;
  info.ifi_flags = up ? IFF_UP : 0;
  socket.Request(Describe("RTM_NEWLINK", index), message);
}

void SetLinkMtu(platform::NetlinkSocket& socket, int index, std::uint32_t mtu) {
  platform::NetlinkMessage message = platform::LinkRequest(RTM_NEWLINK, 0, index);
  message.AddU32(IFLA_MTU, mtu);
  socket.Request(Describe("RTM_NEWLINK", index), message);
}

}  // namespace driver::linux_binding
