/*
 * Builds the netlink-shaped records that adapter-configuration tests feed in place of real kernel
 * dumps: links, addresses, next hops and routes. Each helper fills one platform struct with fixed
 * defaults that suit tests. Route and DefaultRoute are built from Hop, and Hop from Bytes, so a
 * test can state a whole configuration from address text alone.
 */
#pragma once

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>

#include "netinfo/AdapterConfig.h"

// Interfaces, addresses and routes as the kernel's dumps would describe them, for building
// adapter configurations without a network namespace.
namespace netinfo_test {

// Every MAC shares one prefix and differs only in its last byte, so a test tells adapters apart by
// that byte alone.
inline std::array<std::uint8_t, 6> Mac(std::uint8_t last) { return {0x02, 0x00, 0x00, 0x00, 0x00, last}; }

inline platform::LinkInfo Link(int index, const std::string& name, std::uint8_t macLast,
                               std::uint8_t operState = IF_OPER_UP) {
  platform::LinkInfo link;
  link.Index = index;
  link.Type = ARPHRD_ETHER;
  link.Name = name;
  link.OperState = operState;
  // IFF_UP is always set, while IFF_RUNNING follows the operational state. A link built with
  // IF_OPER_DOWN is therefore administratively up but not running.
  link.Flags = IFF_UP | (operState == IF_OPER_UP ? IFF_RUNNING : 0);
  link.HasMac = true;
  link.Mac = Mac(macLast);
  return link;
}

// The text is written from the start of the buffer, so an IPv4 address fills only the first 4
// bytes.
inline platform::NetlinkAddress Bytes(int family, const char* text) {
  platform::NetlinkAddress address{};
  ::inet_pton(family, text, address.data());
  return address;
}

inline std::uint32_t V4(const char* text) {
  in_addr address{};
  ::inet_pton(AF_INET, text, &address);
  // s_addr keeps network byte order, the form the kernel reports.
  return address.s_addr;
}

inline platform::AddressInfo Address(int index, int family, const char* text, std::uint8_t prefix,
                                     std::uint8_t scope = RT_SCOPE_UNIVERSE) {
  platform::AddressInfo address;
  address.Family = static_cast<std::uint8_t>(family);
  address.Index = index;
  address.PrefixLength = prefix;
  address.Scope = scope;
  address.Address = Bytes(family, text);
  return address;
}

inline platform::RouteNextHop Hop(int index, int family, const char* gateway, std::uint8_t flags = 0) {
  platform::RouteNextHop hop;
  hop.Index = index;
  hop.Flags = flags;
  // A null gateway makes an on-link hop, with HasGateway left at its default.
  if (gateway != nullptr) {
    hop.HasGateway = true;
    hop.Gateway = Bytes(family, gateway);
  }
  return hop;
}

inline platform::RouteInfo Route(int family, std::uint8_t destinationLength, std::vector<platform::RouteNextHop> hops,
                                 std::uint32_t table = RT_TABLE_MAIN, std::uint8_t type = RTN_UNICAST) {
  platform::RouteInfo route;
  route.Family = static_cast<std::uint8_t>(family);
  route.DestinationLength = destinationLength;
  route.Table = table;
  route.Type = type;
  route.NextHops = std::move(hops);
  return route;
}

// A destination length of 0 makes this the default route: a unicast route in the main table with
// one hop.
inline platform::RouteInfo DefaultRoute(int index, int family, const char* gateway, std::uint8_t flags = 0) {
  return Route(family, 0, {Hop(index, family, gateway, flags)});
}

}  // namespace netinfo_test
