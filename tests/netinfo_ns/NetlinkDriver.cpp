/*
 * Stands in for the adapter driver by answering its two calls from rtnetlink. The adapter list
 * comes from the Ethernet links of the current namespace. A link-state query is answered from that
 * link's operational state. The adapter handle is the link's interface index, which lets
 * TsrdrvRequest find the link again.
 */
#include "tests/netinfo_ns/NetlinkDriver.h"

#include <linux/if.h>
#include <linux/if_arp.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace netinfo_ns_test {
namespace {

constexpr std::size_t kLinkStateSize = 40;
constexpr std::size_t kDataAt = offsetof(driverapi::AdapterOidRequest, Data);
constexpr std::uint32_t kConnected = 1;
constexpr std::uint32_t kDisconnected = 2;

bool Connected(const platform::LinkInfo& link) {
  if (link.OperState == IF_OPER_UP) return true;
  // A link in unknown operational state counts as connected only if it has a carrier and is
  // administratively up; a missing carrier value counts as no carrier.
  return link.OperState == IF_OPER_UNKNOWN && link.Carrier.value_or(false) && (link.Flags & IFF_UP) != 0;
}

}  // namespace

bool NetlinkDriver::GetTcpipBoundAdaptersInfo(driverapi::AdapterList& list) {
  // Zeroing first leaves every unused slot empty and every name NUL-terminated.
  std::memset(&list, 0, sizeof list);
  std::uint32_t count = 0;
  for (const auto& link : platform::ListLinks(netlink_)) {
    // Only Ethernet links are listed, and any beyond kMaxAdapters are skipped.
    if (link.Type != ARPHRD_ETHER || count == driverapi::kMaxAdapters) continue;
    const std::string device = "\\DEVICE\\" + link.Name;
    // Names are cut to one byte less than the slot, which keeps the final zero.
    std::memcpy(list.Names[count], device.data(), std::min(device.size(), driverapi::kAdapterNameSize - 1));
    list.Handles[count] = static_cast<driverapi::AdapterHandle>(link.Index);
    std::memcpy(list.Mac[count], link.Mac.data(), link.Mac.size());
    // The MTU is capped at 1500 to fit the uint16 field, so a 9000-byte link reports 1500.
    list.Mtu[count] = static_cast<std::uint16_t>(std::min<std::uint32_t>(link.Mtu, 1500));
    ++count;
  }
  list.Count = count;
  return true;
}

bool NetlinkDriver::TsrdrvRequest(driverapi::AdapterOidRequest& request, bool set) {
  const std::uint32_t oid = request.Oid;
  const std::uint32_t length = request.Length;
  // Only a get of OID_GEN_LINK_STATE with room for 40 bytes is answered; anything else fails.
  if (set || oid != driverapi::OID_GEN_LINK_STATE || length < kLinkStateSize) return false;
  const auto link = platform::FindLink(netlink_, static_cast<int>(request.Adapter));
  if (!link) return false;
  auto* data = reinterpret_cast<std::uint8_t*>(&request) + kDataAt;
  // Bytes 0 to 2 get fixed values, with byte 2 holding the block size. Byte 4 carries the
  // connected or disconnected code.
  std::memset(data, 0, kLinkStateSize);
  data[0] = 0x80;
  data[1] = 1;
  data[2] = static_cast<std::uint8_t>(kLinkStateSize);
  data[4] = static_cast<std::uint8_t>(Connected(*link) ? kConnected : kDisconnected);
  return true;
}

}  // namespace netinfo_ns_test
