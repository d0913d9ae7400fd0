/*
 * Builds rtnetlink messages with platform::NetlinkMessage, adding first a family header and then
 * attributes, and checks what ParseAddressMessage, ParseRouteMessage and ParseNeighbourMessage
 * return for them. It also checks how ForEachNetlinkMessage splits a datagram that holds several
 * messages. V4 and V6 give the address buffers that both the builders and the expected values use.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "platform/Netlink.h"

// The rtnetlink parsers the adapter configuration and the MAC lookup read the kernel's answers
// with, on messages built here byte for byte.
namespace {

using platform::NetlinkAddress;
using platform::NetlinkMessage;

// inet_pton's result is not checked, so only valid literals can be passed here; the bytes after
// the address stay at their value-initialized zero.
NetlinkAddress V4(const char* text) {
  NetlinkAddress address{};
  ::inet_pton(AF_INET, text, address.data());
  return address;
}

NetlinkAddress V6(const char* text) {
  NetlinkAddress address{};
  ::inet_pton(AF_INET6, text, address.data());
  return address;
}

// IFA_ADDRESS is added before IFA_LOCAL, yet the parser reports IFA_LOCAL. The header's 8-bit
// ifa_flags carries only IFA_F_PERMANENT, and Flags comes from the 32-bit IFA_FLAGS attribute.
TEST(NetlinkMessages, AddressPrefersTheLocalAddressAndTheWideFlags) {
  NetlinkMessage message(RTM_NEWADDR, 0);
  auto& header = message.AddFamilyHeader<ifaddrmsg>();
  header.ifa_family = AF_INET;
  header.ifa_prefixlen = 24;
  header.ifa_scope = RT_SCOPE_UNIVERSE;
  header.ifa_flags = IFA_F_PERMANENT;
  header.ifa_index = 7;
  // On a point-to-point link IFA_ADDRESS is the peer; the interface's own address is IFA_LOCAL.
  message.AddAttribute(IFA_ADDRESS, V4("10.0.0.2").data(), 4);
  message.AddAttribute(IFA_LOCAL, V4("10.0.0.1").data(), 4);
  // IFA_F_NOPREFIXROUTE lies above the low 8 bits, so only this attribute can carry it; the
  // expected Flags include it.
  message.AddU32(IFA_FLAGS, IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE);

  const auto info = platform::ParseAddressMessage(message.header());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Family, AF_INET);
  EXPECT_EQ(info->PrefixLength, 24);
  EXPECT_EQ(info->Index, 7);
  EXPECT_EQ(info->Address, V4("10.0.0.1"));
  EXPECT_EQ(info->Flags, static_cast<std::uint32_t>(IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE));
}

// Without IFA_LOCAL the parser falls back to IFA_ADDRESS, and Scope is taken from the header's
// ifa_scope.
TEST(NetlinkMessages, AddressWithoutLocalUsesTheAddress) {
  NetlinkMessage message(RTM_NEWADDR, 0);
  auto& header = message.AddFamilyHeader<ifaddrmsg>();
  header.ifa_family = AF_INET6;
  header.ifa_prefixlen = 64;
  header.ifa_scope = RT_SCOPE_LINK;
  header.ifa_index = 3;
  message.AddAttribute(IFA_ADDRESS, V6("fe80::1").data(), 16);

  const auto info = platform::ParseAddressMessage(message.header());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Address, V6("fe80::1"));
  EXPECT_EQ(info->Scope, RT_SCOPE_LINK);
}

// The message has only its netlink header and no family header, and all three parsers return an
// empty optional for it.
TEST(NetlinkMessages, TooShortMessagesAreRefused) {
  NetlinkMessage message(RTM_NEWADDR, 0);
  EXPECT_FALSE(platform::ParseAddressMessage(message.header()).has_value());
  EXPECT_FALSE(platform::ParseRouteMessage(message.header()).has_value());
  EXPECT_FALSE(platform::ParseNeighbourMessage(message.header()).has_value());
}

// A route without RTA_MULTIPATH gives a single hop. RTA_OIF becomes its Index, RTA_GATEWAY its
// Gateway, and the header's rtm_flags (here RTNH_F_LINKDOWN) its Flags.
TEST(NetlinkMessages, PlainRouteHasOneNextHop) {
  NetlinkMessage message(RTM_NEWROUTE, 0);
  auto& header = message.AddFamilyHeader<rtmsg>();
  header.rtm_family = AF_INET;
  header.rtm_dst_len = 0;
  header.rtm_table = RT_TABLE_MAIN;
  header.rtm_type = RTN_UNICAST;
  header.rtm_flags = RTNH_F_LINKDOWN;
  message.AddU32(RTA_TABLE, RT_TABLE_MAIN);
  message.AddU32(RTA_PRIORITY, 100);
  message.AddAttribute(RTA_GATEWAY, V4("192.168.1.1").data(), 4);
  message.AddU32(RTA_OIF, 2);

  const auto route = platform::ParseRouteMessage(message.header());
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->Family, AF_INET);
  EXPECT_EQ(route->DestinationLength, 0);
  EXPECT_EQ(route->Table, static_cast<std::uint32_t>(RT_TABLE_MAIN));
  EXPECT_EQ(route->Type, RTN_UNICAST);
  EXPECT_EQ(route->Priority, 100u);
  ASSERT_EQ(route->NextHops.size(), 1u);
  EXPECT_EQ(route->NextHops[0].Index, 2);
  EXPECT_TRUE(route->NextHops[0].HasGateway);
  EXPECT_EQ(route->NextHops[0].Gateway, V4("192.168.1.1"));
  EXPECT_EQ(route->NextHops[0].Flags, RTNH_F_LINKDOWN);
}

TEST(NetlinkMessages, MultipathRouteHasAHopPerPath) {
  NetlinkMessage message(RTM_NEWROUTE, 0);
  auto& header = message.AddFamilyHeader<rtmsg>();
  header.rtm_family = AF_INET6;
  header.rtm_table = RT_TABLE_MAIN;
  header.rtm_type = RTN_UNICAST;
  message.AddU32(RTA_TABLE, 1000);  // tables above 255 exist only in the attribute
  const auto multipath = message.BeginNested(RTA_MULTIPATH);
  struct Hop {
    int index;
    unsigned char flags;
    const char* gateway;
  };
  // Each path is an rtnexthop record followed by its own attributes. rtnh_len covers the record
  // plus its RTA_GATEWAY attribute: 4 header bytes plus 16 address bytes gives 20. The third hop
  // carries no attribute.
  for (const Hop& hop : {Hop{4, 0, "fe80::a"}, Hop{5, RTNH_F_DEAD, "fe80::b"}, Hop{6, 0, nullptr}}) {
    constexpr std::size_t kGatewayAttribute = 4 + 16;
    auto& record = *static_cast<rtnexthop*>(message.AppendZeroed(sizeof(rtnexthop)));
    record.rtnh_len = static_cast<unsigned short>(sizeof(rtnexthop) + (hop.gateway ? kGatewayAttribute : 0));
    record.rtnh_ifindex = hop.index;
    record.rtnh_flags = hop.flags;
    if (hop.gateway != nullptr) message.AddAttribute(RTA_GATEWAY, V6(hop.gateway).data(), 16);
  }
  message.EndNested(multipath);

  const auto route = platform::ParseRouteMessage(message.header());
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->Table, 1000u);
  // The hops come out in record order. The DEAD flag stays with its own hop, and the hop with no
  // gateway attribute reports HasGateway false.
  ASSERT_EQ(route->NextHops.size(), 3u);
  EXPECT_EQ(route->NextHops[0].Index, 4);
  EXPECT_EQ(route->NextHops[0].Gateway, V6("fe80::a"));
  EXPECT_EQ(route->NextHops[1].Index, 5);
  EXPECT_EQ(route->NextHops[1].Flags, RTNH_F_DEAD);
  EXPECT_EQ(route->NextHops[1].Gateway, V6("fe80::b"));
  EXPECT_EQ(route->NextHops[2].Index, 6);
  EXPECT_FALSE(route->NextHops[2].HasGateway);
}

// A blackhole route with no output interface, gateway or multipath parses successfully but has no
// hops.
TEST(NetlinkMessages, RouteWithoutPathHasNoHops) {
  NetlinkMessage message(RTM_NEWROUTE, 0);
  auto& header = message.AddFamilyHeader<rtmsg>();
  header.rtm_family = AF_INET;
  header.rtm_type = RTN_BLACKHOLE;
  const auto route = platform::ParseRouteMessage(message.header());
  ASSERT_TRUE(route.has_value());
  EXPECT_TRUE(route->NextHops.empty());
}

// NDA_LLADDR is kept at the length reported: two bytes stay two, and a missing attribute gives an
// empty vector. Trimming or padding to six bytes is done later by UsableNeighbourAddress.
TEST(NetlinkMessages, NeighbourKeepsTheLinkAddressAsReported) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> link;
  };
  const std::vector<Case> cases = {
      {"ethernet", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"short", {0xAA, 0xBB}},
      {"none", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetlinkMessage message(RTM_NEWNEIGH, 0);
    auto& header = message.AddFamilyHeader<ndmsg>();
    header.ndm_family = AF_INET;
    header.ndm_ifindex = 9;
    header.ndm_state = NUD_STALE;
    header.ndm_flags = NTF_ROUTER;
    message.AddAttribute(NDA_DST, V4("10.77.1.2").data(), 4);
    if (!c.link.empty()) message.AddAttribute(NDA_LLADDR, c.link.data(), c.link.size());

    const auto entry = platform::ParseNeighbourMessage(message.header());
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->Family, AF_INET);
    EXPECT_EQ(entry->Index, 9);
    EXPECT_EQ(entry->State, NUD_STALE);
    EXPECT_EQ(entry->Flags, NTF_ROUTER);
    EXPECT_EQ(entry->Address, V4("10.77.1.2"));
    EXPECT_EQ(entry->LinkAddress, c.link);
  }
}

// The two messages are laid end to end and each is handed to the callback in order. The
// RTM_DELNEIGH message is parsed by the same neighbour parser, and each keeps its own ifindex.
TEST(NetlinkMessages, DatagramIsSplitIntoItsMessages) {
  NetlinkMessage first(RTM_NEWNEIGH, 0);
  first.AddFamilyHeader<ndmsg>().ndm_ifindex = 1;
  NetlinkMessage second(RTM_DELNEIGH, 0);
  second.AddFamilyHeader<ndmsg>().ndm_ifindex = 2;
  second.AddAttribute(NDA_DST, V4("10.0.0.9").data(), 4);

  std::vector<std::uint8_t> datagram(first.data(), first.data() + first.size());
  datagram.insert(datagram.end(), second.data(), second.data() + second.size());
  std::vector<std::pair<std::uint16_t, int>> seen;
  const auto collect = [&](const nlmsghdr& message) {
    seen.emplace_back(message.nlmsg_type, platform::ParseNeighbourMessage(message)->Index);
  };
  platform::ForEachNetlinkMessage(datagram, collect);
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint16_t, int>>{{RTM_NEWNEIGH, 1}, {RTM_DELNEIGH, 2}}));

  // A message cut short at the end of the datagram is not handed out.
  seen.clear();
  // Cutting 4 bytes from the end shortens the second message below its nlmsg_len, so only the
  // first message is delivered.
  datagram.resize(datagram.size() - 4);
  platform::ForEachNetlinkMessage(datagram, collect);
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
