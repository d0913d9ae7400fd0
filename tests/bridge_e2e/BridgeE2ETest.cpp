#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "config/EmulationSettings.h"
#include "config/ShapingRate.h"
#include "driverapi/TsrApi.h"
#include "engine/Controller.h"
#include "engine/Engine.h"
#include "platform/Lock.h"
#include "platform/ThreadSafety.h"
#include "tests/bridge_e2e/BridgeRig.h"
#include "tests/bridge_e2e/Probes.h"

namespace bridge_e2e_test {
namespace {

using namespace std::chrono_literals;

constexpr int kDelayMs = 50;
constexpr std::uint16_t kProbePort = 47077;
constexpr int kProbes = 7;
// A crossing that is not emulated costs only the daemon's and the engine's handling.
constexpr double kUntouchedBelowMs = 10.0;
// What a busy two-core machine adds to a delay, judged on the median; no frame is ever early.
constexpr double kLateByAtMostMs = 5.0;
constexpr double kClockSlackMs = 0.1;

config::TEmulationSettings FixedLatency(int direction, int delayMs) {
  config::TEmulationSettings settings;
  settings.Direction = direction;
  settings.Latency.Enabled = delayMs > 0;
  settings.Latency.Kind = config::kLatencyFixed;
  settings.Latency.DelayFrom = delayMs;
  settings.Latency.Impact = 100;
  return settings;
}

// The engine as the window runs it, over the daemon inside H.
class BridgeEngine {
 public:
  explicit BridgeEngine(const std::string& socket)
      : api_(driverapi::TsrApi::Connect(socket)),
        engine_(*api_, [this](const std::string& text) { Report(text); }),
        controller_(engine_) {
    rates_.AddBuiltInRates();
    rates_.Sort();
  }
  ~BridgeEngine() {
    controller_.StopEmulation();
    // The driver handle closes before the engine goes, as at the program's shutdown.
    api_->Close();
  }
  BridgeEngine(const BridgeEngine&) = delete;
  BridgeEngine& operator=(const BridgeEngine&) = delete;

  driverapi::TsrApi& Api() { return *api_; }
  engine::TEngineController& Controller() { return controller_; }
  const config::TShapingRateTable& Rates() const { return rates_; }

  engine::TEngineCounters Counters() const { return controller_.Counters(); }
  std::vector<std::string> Errors() EXCLUDES(errorsLock_) {
    platform::ScopedLock guard(errorsLock_);
    return errors_;
  }

 private:
  void Report(const std::string& text) EXCLUDES(errorsLock_) {
    platform::ScopedLock guard(errorsLock_);
    errors_.push_back(text);
  }

  std::unique_ptr<driverapi::TsrApi> api_;
  platform::Lock errorsLock_;
  std::vector<std::string> errors_ GUARDED_BY(errorsLock_);
  config::TShapingRateTable rates_;
  engine::TEngine engine_;
  engine::TEngineController controller_;
};

class BridgeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and BPF";
    ASSERT_TRUE(HavePing()) << "ping is not installed: install the iputils-ping package (scripts/deps)";
    rig_ = std::make_unique<BridgeRig>();
    endA_ = OpenUdp(rig_->A(), "0.0.0.0", kProbePort);
    endB_ = OpenUdp(rig_->B(), "0.0.0.0", kProbePort);
  }

  void TearDown() override {
    if (bridge_) {
      bridge_->Controller().StopEmulation();
      EXPECT_EQ(bridge_->Errors(), std::vector<std::string>{});
    }
    // The engine's client first, so the daemon sees it leave; then the daemon and the namespaces.
    bridge_.reset();
    endA_.reset();
    endB_.reset();
    if (rig_ && HasFailure()) std::printf("tsrdrv's log:\n%s\n", rig_->DaemonLog().c_str());
    rig_.reset();
  }

  void StartDaemon() {
    std::string why;
    ASSERT_TRUE(rig_->StartDaemon(why)) << why;
    bridge_ = std::make_unique<BridgeEngine>(rig_->Socket());
    ASSERT_TRUE(bridge_->Api().IsDriverLoaded());
    ASSERT_TRUE(bridge_->Api().GetTcpipBoundAdaptersInfo(adapters_));
  }

  driverapi::AdapterHandle Handle(const char* port) {
    const int index = driverapi::FindAdapterIndex(adapters_, BridgeRig::DeviceName(port));
    return index < 1 ? 0 : adapters_.Handles[index - 1];
  }

  // Bridges H's two ports with `emulatedPort` as the selected adapter, and returns once frames
  // cross the bridge both ways.
  void StartBridge(const char* emulatedPort, const config::TEmulationSettings& settings) {
    const int selected = driverapi::FindAdapterIndex(adapters_, BridgeRig::DeviceName(emulatedPort));
    ASSERT_GE(selected, 1) << "the daemon does not list " << emulatedPort;
    const engine::TBridgeSetting bridge{true, BridgeRig::DeviceName(BridgeRig::kPortA),
                                        BridgeRig::DeviceName(BridgeRig::kPortB)};
    ASSERT_TRUE(bridge_->Controller().StartEmulation(adapters_, selected - 1, bridge, settings, bridge_->Rates()));
    ASSERT_TRUE(rig_->WaitForInterception(10s)) << ::testing::PrintToString(bridge_->Errors());
    // Frames caught while the hooks go in pass untouched, so they stop at H. A few probes span
    // the rest of that change, each waited for, whatever becomes of it.
    const int atA = endA_.get(), atB = endB_.get();
    bool crossed = false;
    for (int attempt = 0; attempt < 10 && !crossed; ++attempt) {
      const auto there = SendProbe(atA, rig_->Address(BridgeRig::kHostB), kProbePort, std::span(&atB, 1), 1s);
      const auto back = SendProbe(atB, rig_->Address(BridgeRig::kHostA), kProbePort, std::span(&atA, 1), 1s);
      crossed = there[0] && back[0];
    }
    ASSERT_TRUE(crossed) << "no datagram crossed the bridge both ways";
  }

  std::unique_ptr<BridgeRig> rig_;
  std::unique_ptr<BridgeEngine> bridge_;
  driverapi::AdapterList adapters_{};
  platform::FileDescriptor endA_;
  platform::FileDescriptor endB_;
};

// A delay the emulation gave: never below it, and within what a busy machine adds.
void ExpectDelayed(const std::vector<double>& delays, int expectedMs, const std::string& what) {
  ASSERT_EQ(delays.size(), static_cast<std::size_t>(kProbes)) << what << ": lost probes " << Describe(delays);
  EXPECT_GE(*std::min_element(delays.begin(), delays.end()), expectedMs - kClockSlackMs) << what << Describe(delays);
  EXPECT_LE(Median(delays), expectedMs + kLateByAtMostMs) << what << Describe(delays);
}

void ExpectUntouched(const std::vector<double>& delays, const std::string& what) {
  ASSERT_EQ(delays.size(), static_cast<std::size_t>(kProbes)) << what << ": lost probes " << Describe(delays);
  EXPECT_LT(Median(delays), kUntouchedBelowMs) << what << Describe(delays);
}

TEST_F(BridgeE2ETest, PingIsDelayedOnceForEachCrossingOfTheEmulatedPort) {
  StartDaemon();
  // Nothing else joins A and B: H does no bridging or routing of its own.
  const PingResult before = Ping(rig_->A(), rig_->Address(BridgeRig::kHostB), 1);
  ASSERT_EQ(before.Received, 0) << before.Output;

  StartBridge(BridgeRig::kPortA, FixedLatency(config::kDirectionBoth, kDelayMs));
  // The request enters through the emulated port A and the pipeline sees it incoming; the reply
  // enters through port B and leaves through A, so the pipeline sees it outgoing. Each is delayed
  // once, port B adds nothing of its own: a round trip takes 2 x 50 = 100 ms.
  const double expected = 2.0 * kDelayMs;
  const auto countersBefore = bridge_->Counters();
  double median = 0;
  for (int round = 0; round < 3; ++round) {
    const PingResult ping = Ping(rig_->A(), rig_->Address(BridgeRig::kHostB), 5);
    ASSERT_EQ(ping.Received, 5) << ping.Output;
    ASSERT_EQ(ping.TimesMs.size(), 5u) << ping.Output;
    EXPECT_GE(*std::min_element(ping.TimesMs.begin(), ping.TimesMs.end()), expected - kClockSlackMs)
        << ping.Output;
    median = Median(ping.TimesMs);
    std::printf("RTT A -> B over the bridge, 50 ms fixed on port A: %s, median %.3f ms\n",
                Describe(ping.TimesMs).c_str(), median);
    // One echo now and then comes back late on a loaded machine; a round is judged on its median.
    if (median <= expected + kLateByAtMostMs) break;
  }
  EXPECT_GE(median, expected);
  EXPECT_LE(median, expected + kLateByAtMostMs);
  RecordProperty("rtt_median_ms", std::to_string(median));

  const auto counters = bridge_->Counters();
  EXPECT_GE(counters.InDelayed - countersBefore.InDelayed, 5u) << "requests counted as incoming";
  EXPECT_GE(counters.OutDelayed - countersBefore.OutDelayed, 5u) << "replies counted as outgoing";

  bridge_->Controller().StopEmulation();
  const PingResult after = Ping(rig_->A(), rig_->Address(BridgeRig::kHostB), 1);
  EXPECT_EQ(after.Received, 0) << "still joined after Stop: " << after.Output;
}

struct DirectionCase {
  const char* Name;
  const char* EmulatedPort;
  int Direction;
  int AToBMs;  // the one-way delay each way
  int BToAMs;
  bool IncomingDelayed;  // relative to the emulated port
  bool OutgoingDelayed;
};

void PrintTo(const DirectionCase& c, std::ostream* out) { *out << c.Name; }

class BridgeDirectionTest : public BridgeE2ETest, public ::testing::WithParamInterface<DirectionCase> {};

TEST_P(BridgeDirectionTest, OnlyTheChosenCrossingsOfTheEmulatedPortAreDelayed) {
  const DirectionCase& c = GetParam();
  StartDaemon();
  StartBridge(c.EmulatedPort, FixedLatency(c.Direction, kDelayMs));

  const auto aToB = OneWayDelays(endA_.get(), rig_->Address(BridgeRig::kHostB), kProbePort, endB_.get(), kProbes);
  const auto bToA = OneWayDelays(endB_.get(), rig_->Address(BridgeRig::kHostA), kProbePort, endA_.get(), kProbes);
  std::printf("%s: A -> B %s, B -> A %s\n", c.Name, Describe(aToB).c_str(), Describe(bToA).c_str());
  if (c.AToBMs > 0) ExpectDelayed(aToB, c.AToBMs, "A -> B ");
  else ExpectUntouched(aToB, "A -> B ");
  if (c.BToAMs > 0) ExpectDelayed(bToA, c.BToAMs, "B -> A ");
  else ExpectUntouched(bToA, "B -> A ");

  const auto counters = bridge_->Counters();
  EXPECT_EQ(counters.InDelayed > 0, c.IncomingDelayed) << counters.InDelayed;
  EXPECT_EQ(counters.OutDelayed > 0, c.OutgoingDelayed) << counters.OutDelayed;
}

INSTANTIATE_TEST_SUITE_P(
    Ports, BridgeDirectionTest,
    ::testing::Values(
        DirectionCase{"BothOnPortA", BridgeRig::kPortA, config::kDirectionBoth, kDelayMs, kDelayMs, true, true},
        DirectionCase{"IncomingOnPortA", BridgeRig::kPortA, config::kDirectionIncoming, kDelayMs, 0, true, false},
        DirectionCase{"IncomingOnPortB", BridgeRig::kPortB, config::kDirectionIncoming, 0, kDelayMs, true, false},
        DirectionCase{"OutgoingOnPortA", BridgeRig::kPortA, config::kDirectionOutgoing, 0, kDelayMs, false, true}),
    [](const ::testing::TestParamInfo<DirectionCase>& param) { return param.param.Name; });

TEST_F(BridgeE2ETest, BroadcastReachesTheHostUnemulatedAndTheFarSideEmulated) {
  StartDaemon();
  StartBridge(BridgeRig::kPortA, FixedLatency(config::kDirectionBoth, kDelayMs));
  const platform::FileDescriptor host = OpenUdp(rig_->H(), "0.0.0.0", kProbePort);

  const int receivers[] = {host.get(), endB_.get()};
  std::vector<double> atHost, atB;
  for (int i = 0; i < kProbes; ++i) {
    const auto delays = SendProbe(endA_.get(), rig_->Broadcast(), kProbePort, receivers, 1s);
    if (delays[0]) atHost.push_back(*delays[0]);
    if (delays[1]) atB.push_back(*delays[1]);
  }
  std::printf("broadcast from A: at H %s, at B %s\n", Describe(atHost).c_str(), Describe(atB).c_str());
  ExpectUntouched(atHost, "at the bridge host ");
  ExpectDelayed(atB, kDelayMs, "at B ");
}

TEST_F(BridgeE2ETest, StopGivesEachPortItsPreviousPromiscuousState) {
  // Port B was made promiscuous by the administrator before the daemon came; port A was not.
  MustRun({"ip", "-n", rig_->H(), "link", "set", BridgeRig::kPortB, "promisc", "on"});
  const BridgeRig::PortState idleA = rig_->Port(BridgeRig::kPortA);
  const BridgeRig::PortState idleB = rig_->Port(BridgeRig::kPortB);
  ASSERT_EQ(idleA, (BridgeRig::PortState{0, false}));
  ASSERT_EQ(idleB, (BridgeRig::PortState{1, true}));
  StartDaemon();
  std::uint32_t filterA = 0, filterB = 0;
  ASSERT_TRUE(bridge_->Api().GetHwPacketFilter(Handle(BridgeRig::kPortA), filterA));
  ASSERT_TRUE(bridge_->Api().GetHwPacketFilter(Handle(BridgeRig::kPortB), filterB));
  EXPECT_EQ(filterA & driverapi::NDIS_PACKET_TYPE_PROMISCUOUS, 0u);
  EXPECT_NE(filterB & driverapi::NDIS_PACKET_TYPE_PROMISCUOUS, 0u);

  StartBridge(BridgeRig::kPortA, FixedLatency(config::kDirectionBoth, 0));
  EXPECT_GE(rig_->Port(BridgeRig::kPortA).Promiscuity, 1u);
  EXPECT_GE(rig_->Port(BridgeRig::kPortB).Promiscuity, 1u);

  bridge_->Controller().StopEmulation();
  EXPECT_EQ(rig_->Port(BridgeRig::kPortA), idleA);
  EXPECT_EQ(rig_->Port(BridgeRig::kPortB), idleB);
  std::uint32_t afterA = 0, afterB = 0;
  ASSERT_TRUE(bridge_->Api().GetHwPacketFilter(Handle(BridgeRig::kPortA), afterA));
  ASSERT_TRUE(bridge_->Api().GetHwPacketFilter(Handle(BridgeRig::kPortB), afterB));
  EXPECT_EQ(afterA, filterA);
  EXPECT_EQ(afterB, filterB);
  // Normal mode again: nothing is hooked on either port.
  EXPECT_EQ(rig_->TcxPrograms(BridgeRig::kPortA), (std::pair{0, 0}));
  EXPECT_EQ(rig_->TcxPrograms(BridgeRig::kPortB), (std::pair{0, 0}));
}

TEST_F(BridgeE2ETest, VlanTaggedFrameArrivesWithItsTag) {
  StartDaemon();
  StartBridge(BridgeRig::kPortA, FixedLatency(config::kDirectionBoth, 0));
  const platform::FileDescriptor senderA = OpenPacketSocket(rig_->A(), BridgeRig::kEndA);
  const platform::FileDescriptor captureB = OpenPacketSocket(rig_->B(), BridgeRig::kEndB);
  const Mac macA = rig_->MacOf(rig_->A(), BridgeRig::kEndA);
  const Mac macB = rig_->MacOf(rig_->B(), BridgeRig::kEndB);
  constexpr std::uint16_t kTci = 5 << 13 | 77;  // priority 5, VLAN 77
  constexpr std::uint16_t kInnerType = 0x88b5;  // local experimental

  struct Destination {
    const char* Name;
    Mac Address;
  };
  for (const Destination& to : {Destination{"unicast", macB}, Destination{"broadcast", Mac{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}}) {
    SCOPED_TRACE(to.Name);
    const std::string payload = std::string("linkwarp-vlan-") + to.Name;
    ASSERT_TRUE(SendFrame(senderA.get(), TaggedFrame(to.Address, macA, kTci, kInnerType, payload)));
    const auto received = ReceiveFrame(captureB.get(), payload, 2s);
    ASSERT_TRUE(received) << "the tagged frame did not reach B";
    EXPECT_EQ(received->Tags, 1);
    EXPECT_EQ(received->Tci & 0x0fff, 77);
    EXPECT_EQ(received->Tci, kTci);
    EXPECT_EQ(received->InnerType, kInnerType);
    std::printf("%s tagged frame at B: TCI 0x%04x, tag %s\n", to.Name, received->Tci,
                received->TagInFrame ? "in the frame" : "in the auxiliary data");
  }
}

}  // namespace
}  // namespace bridge_e2e_test
