/*
 * Checks BuildAdapterItems, which fills the caller's driverapi::AdapterList from a SimulatedDriver
 * and returns AdapterItem pairs of display name and number for the adapters worth offering. It
 * also checks GetConnectionName's mapping from a device name to an alias or interface name, and
 * SelectDefaultAdapter's choice of a combo position from those items and a TAdapterConfigList. The
 * DefaultAdapter fixture builds the items once in SetUp; each of its tests only changes the
 * snapshot's routes or MACs before calling Select.
 */
#include "netinfo/Adapters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driverapi/SimulatedDriver.h"
#include "netinfo/ConnectionName.h"
#include "platform/SystemError.h"
#include "tests/netinfo/SnapshotBuilder.h"

namespace {

using driverapi::SimulatedDriver;
using netinfo::AdapterItem;
using netinfo::BuildAdapterItems;
using netinfo::SelectDefaultAdapter;
using namespace netinfo_test;

// The adapter's MAC ends in macLast. Passing connected as false or wan as true (the Ndiswan flag)
// makes BuildAdapterItems leave it out of the items.
SimulatedDriver::AdapterSpec Described(const std::string& name, std::uint8_t macLast, bool connected = true,
                                  bool wan = false) {
  return {.Name = name, .Mac = Mac(macLast), .Connected = connected, .Ndiswan = wan};
}

TEST(AdapterItems, SkipWanAndDisconnectedAdaptersAndKeepListPositions) {
  SimulatedDriver driver;
  driver.AddAdapter(Described("eth0", 1));
  driver.AddAdapter(Described("ppp0", 2, true, true));
  driver.AddAdapter(Described("eth1", 3, false));
  driver.AddAdapter(Described("enp3s0", 4));
  platform::LinkInfo aliased = Link(4, "enp3s0", 4);
  aliased.Alias = "Office LAN";
  // eth0's link has interface index 2 and enp3s0's carries an alias. Names are matched to links by
  // interface name, so eth0 shows as "eth0" and enp3s0 as its alias.
  const std::vector<platform::LinkInfo> links = {Link(2, "eth0", 1), aliased};

  driverapi::AdapterList list{};
  const auto items = BuildAdapterItems(driver, list, links);
  // ppp0 (WAN) and eth1 (disconnected) are dropped, while eth0 and enp3s0 keep the numbers 1 and 4
  // despite the gap between them.
  EXPECT_EQ(items, (std::vector<AdapterItem>{{"eth0", 1}, {"Office LAN", 4}}));
  EXPECT_EQ(list.Count, 4u) << "the window's list keeps every adapter the driver listed";
}

TEST(AdapterItems, FailedLinkStateQueryKeepsTheAdapter) {
  SimulatedDriver driver;
  driver.AddAdapter(Described("eth0", 1, false));
  driver.AddAdapter(Described("eth1", 2, false));
  // Only the first TsrdrvRequest fails, which is eth0's link-state query. An adapter whose state
  // cannot be read is kept even though it was set up as disconnected, while eth1's query succeeds
  // and hides it. With no links given, the name falls back to the device name with its "\DEVICE\"
  // prefix.
  driver.FailCalls(SimulatedDriver::Call::TsrdrvRequest, 1);

  driverapi::AdapterList list{};
  const auto items = BuildAdapterItems(driver, list, {});
  EXPECT_EQ(items, (std::vector<AdapterItem>{{"\\DEVICE\\eth0", 1}}));
}

// Unlike the next test, a list with adapters that are all filtered out is not an error and simply
// yields no items.
TEST(AdapterItems, AllAdaptersHiddenGivesNoItemsAndNoError) {
  SimulatedDriver driver;
  driver.AddAdapter(Described("eth0", 1, false));
  driver.AddAdapter(Described("ppp0", 2, true, true));
  driverapi::AdapterList list{};
  EXPECT_TRUE(BuildAdapterItems(driver, list, {}).empty());
}

// A failed GetTcpipBoundAdaptersInfo call and a driver with no adapters both raise platform::Error
// with the same message.
TEST(AdapterItems, NoListOrAnEmptyOneIsAnError) {
  struct Case {
    const char* name;
    bool fail;
  };
  for (const Case c : {Case{"call fails", true}, Case{"no adapters", false}}) {
    SCOPED_TRACE(c.name);
    SimulatedDriver driver;
    if (c.fail) {
      driver.AddAdapter(Described("eth0", 1));
      driver.FailCalls(SimulatedDriver::Call::GetTcpipBoundAdaptersInfo, 1);
    }
    driverapi::AdapterList list{};
    try {
      BuildAdapterItems(driver, list, {});
      FAIL() << "no error";
    } catch (const platform::Error& e) {
      EXPECT_STREQ(e.what(), "Unable to find any network interfaces");
    }
  }
}

// The device name must start with the 8-character "\DEVICE\" prefix. The rest is compared
// case-sensitively with each link's Name, and a link's alias wins over that name. Any other input,
// including empty ones, comes back unchanged.
TEST(ConnectionName, AliasElseInterfaceNameElseDeviceName) {
  platform::LinkInfo aliased = Link(3, "enp3s0", 3);
  aliased.Alias = "Office LAN";
  const std::vector<platform::LinkInfo> links = {Link(2, "eth0", 2), aliased};
  struct Case {
    std::string device;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"\\DEVICE\\eth0", "eth0"},
      {"\\DEVICE\\enp3s0", "Office LAN"},
      {"\\DEVICE\\wlan0", "\\DEVICE\\wlan0"},  // no such interface
      {"\\DEVICE\\ETH0", "\\DEVICE\\ETH0"},    // interface names are case-sensitive
      {"\\DEVICE\\", "\\DEVICE\\"},            // nothing after the prefix
      {"\\DEV", "\\DEV"},                      // shorter than the prefix
      {"", ""},
      {"XDEVICEXeth0", "XDEVICEXeth0"},        // the eighth character is not a separator
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(netinfo::GetConnectionName(c.device, links), c.expected);
  }
}

class DefaultAdapter : public ::testing::Test {
 protected:
  // Four adapters in the driver's list; the link list gives their interface indexes 2..5 in the
  // same order.
  void SetUp() override {
    driver_.AddAdapter(Described("eth0", 1));
    driver_.AddAdapter(Described("eth1", 2, false));  // hidden: cable unplugged
    driver_.AddAdapter(Described("eth2", 3));
    driver_.AddAdapter(Described("eth3", 4));
    // The items are built with no links, so their names are device names. Only the driver state
    // decides which adapters are offered: eth0, eth2 and eth3 at combo positions 0, 1 and 2.
    items_ = BuildAdapterItems(driver_, list_, {});
    ASSERT_EQ(items_.size(), 3u);
    snapshot_.Links = {Link(2, "eth0", 1), Link(3, "eth1", 2), Link(4, "eth2", 3), Link(5, "eth3", 4)};
  }

  // A new TAdapterConfigList is built from snapshot_ on each call, so route and MAC changes made
  // in a test body take effect.
  int Select() const { return SelectDefaultAdapter(items_, list_, netinfo::TAdapterConfigList(snapshot_)); }

  SimulatedDriver driver_;
  driverapi::AdapterList list_{};
  std::vector<AdapterItem> items_;
  netinfo::NetworkSnapshot snapshot_;
};

TEST_F(DefaultAdapter, IsTheFirstInterfaceWithAGateway) {
  // The routes list index 5 first, but the choice follows interface order: index 4 (eth2) comes
  // before 5, so the result is eth2's position 1.
  snapshot_.Routes = {DefaultRoute(5, AF_INET, "10.0.4.1"), DefaultRoute(4, AF_INET, "10.0.3.1")};
  // eth2 comes first in the kernel's order; it sits at combo position 1 (eth1 is hidden).
  EXPECT_EQ(Select(), 1);
}

// The only gateway, an IPv6 one, is on index 5 (eth3) at position 2.
TEST_F(DefaultAdapter, AnIPv6GatewayCountsToo) {
  snapshot_.Routes = {DefaultRoute(5, AF_INET6, "fe80::1")};
  EXPECT_EQ(Select(), 2);
}

TEST_F(DefaultAdapter, ZeroWhenNothingQualifiesOrTheAdapterIsNotOffered) {
  struct Case {
    const char* name;
    std::vector<platform::RouteInfo> routes;
    bool zeroMac;
  };
  const std::vector<Case> cases = {
      {"no gateway anywhere", {}, false},
      {"gateway on a hidden adapter", {DefaultRoute(3, AF_INET, "10.0.2.1"), DefaultRoute(5, AF_INET, "10.0.4.1")},
       false},
      {"gateway on an interface with an all-zero address", {DefaultRoute(2, AF_INET, "10.0.1.1")}, true},
  };
  // snapshot_ is shared across the cases, so each case resets eth0's MAC as well as the routes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    snapshot_.Routes = c.routes;
    snapshot_.Links[0].Mac = c.zeroMac ? std::array<std::uint8_t, 6>{} : Mac(1);
    EXPECT_EQ(Select(), 0);
  }
}

// eth0 has a gateway but an all-zero MAC, so it is skipped and the next interface with a gateway,
// eth3 (index 5), gives 2. This differs from the hidden-adapter case above, where the result is 0.
TEST_F(DefaultAdapter, AllZeroInterfaceIsPassedOverForTheNextOne) {
  snapshot_.Links[0].Mac = {};
  snapshot_.Routes = {DefaultRoute(2, AF_INET, "10.0.1.1"), DefaultRoute(5, AF_INET, "10.0.4.1")};
  EXPECT_EQ(Select(), 2);
}

}  // namespace
