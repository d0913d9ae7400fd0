/*
 * Builds the adapter list from one rtnetlink dump of links, addresses and routes.
 * Refresh(snapshot) clears the list, then runs an IPv4 pass and an IPv6 pass over the same links;
 * FindOrAdd, keyed by interface index, lets the second pass extend the items the first pass
 * created. The IPv4 pass takes every link with a hardware address, while the IPv6 pass takes only
 * those that are also operationally up. Each pass appends that family's addresses and the gateways
 * of default routes in the main table that lead through the interface.
 */
#include "netinfo/AdapterConfig.h"

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "netinfo/ConnectionName.h"
#include "platform/SystemError.h"

namespace netinfo {
namespace {

// Loopback reports an all-zero address of six bytes; it has no hardware address to speak of.
bool HasHardwareAddress(const platform::LinkInfo& link) { return link.HasMac && link.Type != ARPHRD_LOOPBACK; }

// Drivers that track no operational state report UNKNOWN but still say whether they run.
bool IsOperationalUp(const platform::LinkInfo& link) {
  // IFF_RUNNING is consulted only for UNKNOWN; any other state, such as down or dormant, counts as
  // not up.
  return link.OperState == IF_OPER_UP || (link.OperState == IF_OPER_UNKNOWN && (link.Flags & IFF_RUNNING) != 0);
}

std::uint32_t IPv4Of(const platform::NetlinkAddress& address) {
  std::uint32_t value = 0;
  // The first four bytes are copied unchanged, so the value stays in network byte order, as the
  // lists require.
  std::memcpy(&value, address.data(), sizeof value);
  return value;
}

std::uint32_t PrefixMask(std::uint8_t length) {
  // Zero gives no mask at all, and length 32 is special-cased because shifting a 32-bit value by
  // 32 is undefined; lengths above 32 are clamped. Length 24: 0xFFFFFFFF >> 24 is 0xFF, which
  // inverts to 0xFFFFFF00, that is 255.255.255.0.
  if (length == 0) return 0;
  const unsigned bits = std::min<unsigned>(length, 32);
  return htonl(bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits));
}

// The rule the adapter records' address texts go through: 0.0.0.0 and 255.255.255.255 stand for
// "none", so they are never recorded.
bool IsRecordedIPv4(std::uint32_t value) { return value != 0 && value != 0xFFFFFFFFu; }

// A gateway of a default route in the main table whose path is alive.
template <typename Visit>
void ForEachDefaultGateway(const NetworkSnapshot& snapshot, std::uint8_t family, int index, Visit visit) {
  for (const auto& route : snapshot.Routes) {
    // A default route has a zero-length destination; routes in other tables and routes of other
    // types are skipped.
    if (route.Family != family || route.DestinationLength != 0 || route.Type != RTN_UNICAST ||
        route.Table != RT_TABLE_MAIN) {
      continue;
    }
    for (const auto& hop : route.NextHops) {
      // Each next hop is tested on its own, so one multipath route may give this interface several
      // gateways.
      if (hop.Index != index || !hop.HasGateway || (hop.Flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) != 0) continue;
      visit(hop.Gateway);
    }
  }
}

selection::THWAddr HardwareAddress(const platform::LinkInfo& link) {
  selection::THWAddr address;
  address.FValue = link.Mac;
  return address;
}

}  // namespace

NetworkSnapshot ReadNetworkSnapshot() {
  platform::NetlinkSocket netlink;
  NetworkSnapshot snapshot;
  // Addresses and routes are dumped for both families at once (AF_UNSPEC) over the one socket.
  snapshot.Links = platform::ListLinks(netlink);
  snapshot.Addresses = platform::ListAddresses(netlink, AF_UNSPEC);
  snapshot.Routes = platform::ListRoutes(netlink, AF_UNSPEC);
  return snapshot;
}

TAdapterConfigList::TAdapterConfigList() { Refresh(); }

TAdapterConfigList::TAdapterConfigList(const NetworkSnapshot& snapshot) { Refresh(snapshot); }

void TAdapterConfigList::Refresh() {
  try {
    Refresh(ReadNetworkSnapshot());
  } catch (const platform::Error&) {
    // A read that fails leaves the list empty rather than keeping the previous contents.
    items_.clear();
  }
}

void TAdapterConfigList::Refresh(const NetworkSnapshot& snapshot) {
  // Clearing first means a rebuild never keeps interfaces that have since disappeared.
  items_.clear();
  IPv4Pass(snapshot);
  IPv6Pass(snapshot);
}

TAdapterConfigItem& TAdapterConfigList::FindOrAdd(std::uint32_t index) {
  // This linear search by index is how the IPv6 pass finds the item the IPv4 pass made, so each
  // interface appears only once.
  auto found = std::find_if(items_.begin(), items_.end(), [index](const auto& item) { return item.FIndex == index; });
  if (found != items_.end()) return *found;
  return items_.emplace_back(index);
}

void TAdapterConfigList::IPv4Pass(const NetworkSnapshot& snapshot) {
  for (const auto& link : snapshot.Links) {
    if (!HasHardwareAddress(link)) continue;
    TAdapterConfigItem& item = FindOrAdd(static_cast<std::uint32_t>(link.Index));
    item.FName = ConnectionName(link);
    item.FHWAddr = HardwareAddress(link);
    for (const auto& address : snapshot.Addresses) {
      if (address.Family != AF_INET || address.Index != link.Index) continue;
      const std::uint32_t value = IPv4Of(address.Address);
      const std::uint32_t mask = PrefixMask(address.PrefixLength);
      if (!IsRecordedIPv4(value) || !IsRecordedIPv4(mask)) continue;
      item.FIPv4AddrList.push_back(value);
      item.FIPv4MaskList.push_back(mask);
    }
    ForEachDefaultGateway(snapshot, AF_INET, link.Index, [&](const platform::NetlinkAddress& gateway) {
      const std::uint32_t value = IPv4Of(gateway);
      if (IsRecordedIPv4(value)) item.FGatewayList.Add(selection::TIPAddr::Create(value));
    });
  }
}

void TAdapterConfigList::IPv6Pass(const NetworkSnapshot& snapshot) {
  for (const auto& link : snapshot.Links) {
    // Unlike the IPv4 pass, this one skips a link that is not operationally up, so a down
    // interface keeps its IPv4 item but gets no IPv6 addresses or gateways.
    if (!HasHardwareAddress(link) || !IsOperationalUp(link)) continue;
    TAdapterConfigItem& item = FindOrAdd(static_cast<std::uint32_t>(link.Index));
    item.FName = ConnectionName(link);
    item.FHWAddr = HardwareAddress(link);
    for (const auto& address : snapshot.Addresses) {
      if (address.Family != AF_INET6 || address.Index != link.Index) continue;
      selection::TIn6_addr value;
      std::memcpy(value.Bytes, address.Address.data(), sizeof value.Bytes);
      item.FIPv6AddrList.push_back(value);
      // The zone list stays parallel to the address list: a link-scoped address on interface 3
      // gets 3, and any other address gets 0.
      item.FIPv6ZoneList.push_back(address.Scope == RT_SCOPE_LINK ? static_cast<std::uint32_t>(link.Index) : 0);
    }
    ForEachDefaultGateway(snapshot, AF_INET6, link.Index, [&](const platform::NetlinkAddress& gateway) {
      selection::TIn6_addr value;
      std::memcpy(value.Bytes, gateway.data(), sizeof value.Bytes);
      // IPv6 gateways pass no IsRecordedIPv4-style filter: the gateway of every live default hop
      // is added.
      item.FGatewayList.Add(selection::TIPAddr::Create(value));
    });
  }
}

}  // namespace netinfo
