/*
 * Checks how TAdapterConfigList turns a NetworkSnapshot of links, addresses and routes into
 * adapter items with hardware addresses, IPv4 addresses and masks, IPv6 addresses and zones, and
 * gateways. Each test builds a snapshot with the SnapshotBuilder helpers, constructs the list from
 * it, and looks items up by interface index through Find. Names and GatewayTexts reduce items to
 * strings, so a single comparison checks both content and order. The last test checks that Refresh
 * rebuilds the list from the new snapshot.
 */
#include "netinfo/AdapterConfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/netinfo/SnapshotBuilder.h"

namespace {

using netinfo::NetworkSnapshot;
using netinfo::TAdapterConfigItem;
using netinfo::TAdapterConfigList;
using namespace netinfo_test;

// Uses Name(), which gives the alias when one is set, so the expected vectors check both the
// filtering and the kernel order.
std::vector<std::string> Names(const TAdapterConfigList& list) {
  std::vector<std::string> names;
  for (const auto& item : list) names.push_back(item.Name());
  return names;
}

// Linear search by interface index; returns a pointer into the list, or nullptr when the interface
// was filtered out.
const TAdapterConfigItem* Find(const TAdapterConfigList& list, std::uint32_t index) {
  for (const auto& item : list) {
    if (item.Index() == index) return &item;
  }
  return nullptr;
}

// Turns IPv4 and IPv6 gateways alike into text, so one vector can compare a mixed list in its
// stored order.
std::vector<std::string> GatewayTexts(const TAdapterConfigItem& item) {
  std::vector<std::string> texts;
  for (const auto& gateway : item.GatewayList()) texts.push_back(selection::IPAddrToText(gateway));
  return texts;
}

// The third argument of Link is the last byte of its hardware address, as the HWAddr checks show:
// link 5 built with 5 reports Mac(5).
TEST(AdapterConfig, ListsInterfacesWithAHardwareAddressInKernelOrder) {
  NetworkSnapshot snapshot;
  platform::LinkInfo loopback = Link(1, "lo", 0, IF_OPER_UNKNOWN);
  loopback.Type = ARPHRD_LOOPBACK;
  // lo has both the loopback type and an all-zero address, and tun0 has no address at all; neither
  // one reaches the list.
  loopback.Mac = {};
  platform::LinkInfo tunnel = Link(3, "tun0", 0);
  tunnel.HasMac = false;
  platform::LinkInfo aliased = Link(5, "enp3s0", 5, IF_OPER_DOWN);
  aliased.Alias = "Office LAN";
  snapshot.Links = {loopback, Link(2, "eth0", 2), tunnel, Link(4, "eth1", 4), aliased};

  const TAdapterConfigList list(snapshot);
  // A down interface stays in the list: the IPv4 pass does not look at the state.
  EXPECT_EQ(Names(list), (std::vector<std::string>{"eth0", "eth1", "Office LAN"}));
  // The first item is eth0 (index 2), the first kept link in snapshot order, so positions follow
  // the kernel's order rather than the index values.
  EXPECT_EQ(list[0].Index(), 2u);
  EXPECT_EQ(list[0].HWAddr().FValue, Mac(2));
  EXPECT_EQ(list[2].HWAddr().FValue, Mac(5));
}

TEST(AdapterConfig, RecordsOnlyAddressesAndMasksThatStandForSomething) {
  NetworkSnapshot snapshot;
  snapshot.Links = {Link(2, "eth0", 2), Link(3, "eth1", 3)};
  snapshot.Addresses = {
      Address(2, AF_INET, "192.168.1.10", 24),
      Address(2, AF_INET, "10.1.2.3", 8),
      Address(2, AF_INET6, "2001:db8::10", 64),  // other family: not in the IPv4 lists
      Address(3, AF_INET, "0.0.0.0", 0),         // the "no address" placeholder
      Address(3, AF_INET, "172.16.0.9", 0),      // its mask 0.0.0.0 does not parse either
  };
  snapshot.Routes = {DefaultRoute(3, AF_INET, "0.0.0.0")};

  const TAdapterConfigList list(snapshot);
  const auto* eth0 = Find(list, 2);
  ASSERT_NE(eth0, nullptr);
  EXPECT_EQ(eth0->IPv4AddrList(), (std::vector<std::uint32_t>{V4("192.168.1.10"), V4("10.1.2.3")}));
  EXPECT_EQ(eth0->IPv4MaskList(), (std::vector<std::uint32_t>{V4("255.255.255.0"), V4("255.0.0.0")}));
  const auto* eth1 = Find(list, 3);
  ASSERT_NE(eth1, nullptr);
  EXPECT_TRUE(eth1->IPv4AddrList().empty());
  EXPECT_TRUE(eth1->IPv4MaskList().empty());
  EXPECT_TRUE(eth1->GatewayList().Empty());
}

TEST(AdapterConfig, GatewaysComeFromLiveDefaultRoutesOfTheMainTable) {
  NetworkSnapshot snapshot;
  snapshot.Links = {Link(2, "eth0", 2), Link(3, "eth1", 3), Link(4, "eth2", 4)};
  snapshot.Routes = {
      DefaultRoute(2, AF_INET, "192.168.1.1"),
      Route(AF_INET, 8, {Hop(2, AF_INET, "192.168.1.2")}),          // not a default route
      Route(AF_INET, 0, {Hop(2, AF_INET, "192.168.1.3")}, 100),     // another table
      Route(AF_INET, 0, {Hop(2, AF_INET, "192.168.1.4")}, RT_TABLE_MAIN, RTN_UNREACHABLE),
      DefaultRoute(2, AF_INET, nullptr),                            // no gateway
      DefaultRoute(3, AF_INET, "10.0.0.1", RTNH_F_LINKDOWN),        // carrier lost
      Route(AF_INET, 0, {Hop(3, AF_INET, "10.0.0.2", RTNH_F_DEAD), Hop(4, AF_INET, "172.16.0.1")}),
      DefaultRoute(2, AF_INET6, "fe80::1"),
  };

  const TAdapterConfigList list(snapshot);
  // eth0 gets the IPv4 gateway first and then the IPv6 one, in route order; the four other eth0
  // routes fail one rule each.
  EXPECT_EQ(GatewayTexts(*Find(list, 2)), (std::vector<std::string>{"192.168.1.1", "fe80::1"}));
  EXPECT_TRUE(Find(list, 3)->GatewayList().Empty());
  EXPECT_EQ(GatewayTexts(*Find(list, 4)), (std::vector<std::string>{"172.16.0.1"}));
}

// An interface counts as up either with Link's default state (eth0) or with IF_OPER_UNKNOWN
// together with both IFF_UP and IFF_RUNNING (dummy0). dummy1 has IFF_UP alone and is treated like
// the down eth1.
TEST(AdapterConfig, IPv6DetailsOnlyForInterfacesThatAreUp) {
  NetworkSnapshot snapshot;
  platform::LinkInfo unknownRunning = Link(4, "dummy0", 4, IF_OPER_UNKNOWN);
  unknownRunning.Flags = IFF_UP | IFF_RUNNING;
  platform::LinkInfo unknownStopped = Link(5, "dummy1", 5, IF_OPER_UNKNOWN);
  unknownStopped.Flags = IFF_UP;
  snapshot.Links = {Link(2, "eth0", 2), Link(3, "eth1", 3, IF_OPER_DOWN), unknownRunning, unknownStopped};
  for (int index : {2, 3, 4, 5}) {
    snapshot.Addresses.push_back(Address(index, AF_INET6, "fe80::1", 64, RT_SCOPE_LINK));
    snapshot.Addresses.push_back(Address(index, AF_INET6, "fd00::1", 64));
    snapshot.Routes.push_back(DefaultRoute(index, AF_INET6, "fe80::fe"));
  }

  const TAdapterConfigList list(snapshot);
  struct Case {
    std::uint32_t index;
    bool up;
  };
  for (const Case c : {Case{2, true}, Case{3, false}, Case{4, true}, Case{5, false}}) {
    SCOPED_TRACE(c.index);
    const auto* item = Find(list, c.index);
    ASSERT_NE(item, nullptr);
    if (!c.up) {
      EXPECT_TRUE(item->IPv6AddrList().empty());
      EXPECT_TRUE(item->GatewayList().Empty());
      continue;
    }
    // Addresses are kept in snapshot order, so index 0 is the link-local one added first.
    ASSERT_EQ(item->IPv6AddrList().size(), 2u);
    EXPECT_EQ(selection::In6AddrToText(item->IPv6AddrList()[0]), "fe80::1");
    EXPECT_EQ(selection::In6AddrToText(item->IPv6AddrList()[1]), "fd00::1");
    // Only a link-local address is scoped to its interface.
    EXPECT_EQ(item->IPv6ZoneList(), (std::vector<std::uint32_t>{c.index, 0}));
    EXPECT_EQ(GatewayTexts(*item), (std::vector<std::string>{"fe80::fe"}));
  }
  EXPECT_EQ(list.Count(), 4u) << "the IPv6 pass merges into the items of the IPv4 pass";
}

// Building the list from first and then refreshing with the same snapshot still leaves one
// address, so Refresh clears the old items before filling. A second snapshot with only wlan0
// leaves no trace of eth0.
TEST(AdapterConfig, RefreshStartsFromAnEmptyList) {
  NetworkSnapshot first;
  first.Links = {Link(2, "eth0", 2)};
  first.Addresses = {Address(2, AF_INET, "192.168.1.10", 24)};
  TAdapterConfigList list(first);
  list.Refresh(first);
  ASSERT_EQ(list.Count(), 1u);
  EXPECT_EQ(list[0].IPv4AddrList().size(), 1u) << "nothing is added twice";

  NetworkSnapshot second;
  second.Links = {Link(7, "wlan0", 7)};
  list.Refresh(second);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"wlan0"}));
}

}  // namespace
