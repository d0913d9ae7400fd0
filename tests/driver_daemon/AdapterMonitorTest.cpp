/*
 * Integration tests of the daemon's adapter monitor against real network namespaces. They are
 * skipped unless run as root. DaemonRig starts a daemon in namespace A of a veth pair. Each test
 * changes links with the ip tool, then uses WaitUntil on the monitor's change counter until the
 * daemon's adapter table shows the expected result. StateOf resolves a link name to its interface
 * index inside a namespace. StateOfIndex maps that index to a handle through the monitor and then
 * to the attached adapter's state, giving nullopt when either lookup finds nothing.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/core/Modes.h"
#include "wire/Status.h"
#include "tests/driver_daemon/DaemonRig.h"

namespace driver_daemon_test {
namespace {

using driver::AdapterState;
using driver_linux_test::MustRun;
using driver_linux_test::NamespacePair;

class AdapterMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    rig_ = std::make_unique<DaemonRig>();
  }

  driver::daemon::AdapterMonitor& Monitor() { return rig_->Daemon().Monitor(); }

  // The name is resolved inside `ns`, because interface indexes belong to a namespace. `index`
  // stays 0 when no link has that name.
  std::optional<AdapterState> StateOf(const std::string& ns, const std::string& name) {
    int index = 0;
    driver_linux_test::RunInNamespace(ns, [&] {
      platform::NetlinkSocket netlink;
      if (const auto link = platform::FindLink(netlink, name)) index = link->Index;
    });
    return StateOfIndex(index);
  }

  std::optional<AdapterState> StateOfIndex(int index) {
    const auto handle = Monitor().HandleOf(index);
    if (!handle) return std::nullopt;
    const auto adapter = rig_->Daemon().Adapters().FindAttached(*handle);
    if (!adapter) return std::nullopt;
    return adapter->State();
  }

  std::unique_ptr<DaemonRig> rig_;
};

// The handle attached at the start is kept. After each step the test checks the state at the
// original index and whether that index still maps to the same handle. A rename keeps the index
// but must produce a new, paused adapter. Deletion leaves no adapter at all.
TEST_F(AdapterMonitorTest, LinkChangesMoveTheAdapterThroughItsLifecycle) {
  const std::string a = rig_->Pair().A();
  const int inside = rig_->Pair().InsideIndex();
  ASSERT_TRUE(WaitUntil(Monitor(), [&] { return StateOfIndex(inside) == AdapterState::Running; }));
  const auto handle = Monitor().HandleOf(inside).value();

  struct Step {
    const char* Name;
    std::vector<std::string> Command;
    std::optional<AdapterState> Expected;
    bool SameAdapter;  // still the adapter attached at the start
  };
  const Step steps[] = {
      {"down", {"ip", "-n", a, "link", "set", NamespacePair::kInside, "down"}, AdapterState::Paused, true},
      {"up", {"ip", "-n", a, "link", "set", NamespacePair::kInside, "up"}, AdapterState::Running, true},
      // An adapter's name is fixed at attach: a renamed interface is a new adapter.
      {"renamed while down",
       {"sh", "-c", "ip -n " + a + " link set lwa down && ip -n " + a + " link set lwa name lwr"},
       AdapterState::Paused,
       false},
      {"deleted", {"ip", "-n", a, "link", "del", "lwr"}, std::nullopt, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Name);
    MustRun(step.Command);
    EXPECT_TRUE(WaitUntil(Monitor(), [&] {
      return StateOfIndex(inside) == step.Expected && (Monitor().HandleOf(inside) == handle) == step.SameAdapter;
    }));
    // The original handle must still be found among attached adapters only while the step expects
    // the same adapter.
    EXPECT_EQ(rig_->Daemon().Adapters().FindAttached(handle) != nullptr, step.SameAdapter);
  }
  EXPECT_TRUE(WaitUntil(Monitor(), [&] { return rig_->Daemon().Adapters().Count() == 0; }));
}

// Both ends of a new veth pair attach as paused adapters, and bringing lwc up moves it to running.
TEST_F(AdapterMonitorTest, InterfacesThatAppearAreAttachedAndCaptureLinksAreNot) {
  const std::string a = rig_->Pair().A();
  MustRun({"ip", "-n", a, "link", "add", "lwc", "type", "veth", "peer", "name", "lwd"});
  EXPECT_TRUE(WaitUntil(Monitor(), [&] { return StateOf(a, "lwc") == AdapterState::Paused; }));
  EXPECT_TRUE(WaitUntil(Monitor(), [&] { return StateOf(a, "lwd") == AdapterState::Paused; }));
  MustRun({"ip", "-n", a, "link", "set", "lwc", "up"});
  MustRun({"ip", "-n", a, "link", "set", "lwd", "up"});
  EXPECT_TRUE(WaitUntil(Monitor(), [&] { return StateOf(a, "lwc") == AdapterState::Running; }));

  // Interception of lwa makes a capture veth pair, which is never an adapter.
  const auto handle = rig_->InsideHandle();
  // Redirecting sends on lwa creates capture links in namespace A. The count staying at three
  // shows the capture links were not attached as adapters. The mode is then set back to 0.
  ASSERT_EQ(rig_->SetMode(handle, driver::MODE_SEND_REDIRECT), wire::STATUS_SUCCESS);
  ASSERT_TRUE(HasCaptureLinks(a));
  EXPECT_EQ(rig_->Daemon().Adapters().Count(), 3u);  // lwa, lwc, lwd
  ASSERT_EQ(rig_->SetMode(handle, 0), wire::STATUS_SUCCESS);
}

// Sets both redirect modes so lwa gets capture links, then deletes lwa. The wait needs both the
// handle mapping and the capture links to disappear. The final check prints the namespace's links
// if any remain.
TEST_F(AdapterMonitorTest, DeletingAnInterceptedInterfaceRemovesItsCaptureLinks) {
  const std::string a = rig_->Pair().A();
  const int inside = rig_->Pair().InsideIndex();
  ASSERT_TRUE(WaitUntil(Monitor(), [&] { return StateOfIndex(inside) == AdapterState::Running; }));
  ASSERT_EQ(rig_->SetMode(rig_->InsideHandle(), driver::MODE_SEND_REDIRECT | driver::MODE_RECV_REDIRECT),
            wire::STATUS_SUCCESS);
  ASSERT_TRUE(HasCaptureLinks(a));
  MustRun({"ip", "-n", a, "link", "del", NamespacePair::kInside});
  EXPECT_TRUE(WaitUntil(Monitor(), [&] { return !Monitor().HandleOf(inside) && !HasCaptureLinks(a); }));
  EXPECT_FALSE(HasCaptureLinks(a)) << LinksOf(a);
}

// Sets the outside peer in namespace B down and then up, and expects the adapter's reported
// connect state to follow each change.
TEST_F(AdapterMonitorTest, LinkStateFollowsTheCarrier) {
  const int inside = rig_->Pair().InsideIndex();
  ASSERT_TRUE(WaitUntil(Monitor(), [&] { return StateOfIndex(inside) == AdapterState::Running; }));
  const auto adapter = rig_->Daemon().Adapters().FindAttached(rig_->InsideHandle());
  ASSERT_NE(adapter, nullptr);
  struct Case {
    const char* PeerState;
    driver::MediaConnectState Expected;
  };
  const Case cases[] = {{"down", driver::MediaConnectState::Disconnected},
                        {"up", driver::MediaConnectState::Connected}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.PeerState);
    // The peer end in B decides lwa's carrier.
    MustRun({"ip", "-n", rig_->Pair().B(), "link", "set", NamespacePair::kOutside, c.PeerState});
    EXPECT_TRUE(WaitUntil(Monitor(), [&] {
      const auto state = rig_->Daemon().Plane().QueryLinkState(*adapter);
      return state && state->Connect == c.Expected;
    }));
  }
  // After the loop the carrier is up again, so the reported transmit speed should be known.
  const auto state = rig_->Daemon().Plane().QueryLinkState(*adapter);
  ASSERT_TRUE(state.has_value());
  EXPECT_NE(state->TransmitSpeed, driver::kLinkSpeedUnknown);  // veth reports 10 Gbit/s
}

}  // namespace
}  // namespace driver_daemon_test
