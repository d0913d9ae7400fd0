/*
 * Drives the engine controller through single-adapter runs on a simulated driver. StartEmulation
 * redirects adapter A, frames come in through driver.Arrive and leave through the engine's
 * threads, and StopEmulation restores the adapter. The tests cover refused starts, what Stop does
 * with frames held in the shaper, latency and reordering queues and with frames already handed to
 * reinjection, latency and shaping timing, per-second sampling through Tick, the run-time limit
 * and the status flags. Loop cases reset settings and sent frames, then start and stop their own
 * runs.
 */
#include <functional>

#include "tests/engine/EngineFixture.h"

namespace engine_test {
namespace {

// A device beyond adapter A: frames to it are outgoing, and frames from it are incoming.
constexpr MacAddress kRemote{0x02, 0, 0, 0, 0, 0x99};

class ControllerTest : public ThreadedEngineTest {
 protected:
  // Outgoing frames of the host on adapter A, numbered from `first`.
  void SendFromHost(std::uint32_t first, std::uint32_t count, std::size_t length = 100) {
    // Each frame carries its number i, so SequenceOf can check order later; a failed ASSERT here
    // returns only from this helper.
    for (std::uint32_t i = first; i < first + count; ++i)
      ASSERT_TRUE(driver.Arrive(adapterA, PACKET_FLAG_ON_SEND, EthernetFrame(kRemote, kMacA, i, length)));
  }
};

TEST_F(ControllerTest, StartRedirectsBothWaysAndStopRestoresTheAdapter) {
  ASSERT_TRUE(Start(0));
  EXPECT_TRUE(controller.Running());
  ASSERT_TRUE(WaitForMode(adapterA, driverapi::MODE_SEND_REDIRECT | driverapi::MODE_RECV_REDIRECT));
  EXPECT_TRUE(driver.HasPacketEvent(adapterA));

  const auto out = EthernetFrame(kRemote, kMacA, 1, 60);
  const auto in = EthernetFrame(kMacA, kRemote, 2, 1514);
  EXPECT_TRUE(driver.Arrive(adapterA, PACKET_FLAG_ON_SEND, out));
  EXPECT_TRUE(driver.Arrive(adapterA, PACKET_FLAG_ON_RECEIVE, in));
  // One frame each way: the outgoing frame is sent to the adapter and the incoming one to the
  // stack.
  ExpectSentExactly(1, 1);
  const auto toAdapter = driver.SentToAdapter();
  const auto toStack = driver.SentToStack();
  ASSERT_EQ(toAdapter.size(), 1u);
  ASSERT_EQ(toStack.size(), 1u);
  EXPECT_EQ(toAdapter[0].Adapter, adapterA);
  EXPECT_EQ(toAdapter[0].Direction, PACKET_FLAG_ON_SEND);
  EXPECT_EQ(toAdapter[0].Bytes, out);
  EXPECT_EQ(toStack[0].Adapter, adapterA);
  EXPECT_EQ(toStack[0].Direction, PACKET_FLAG_ON_RECEIVE);
  EXPECT_EQ(toStack[0].Bytes, in);
  // While the adapter is redirected, nothing passes normally.
  EXPECT_TRUE(driver.PassedNormally().empty());

  controller.StopEmulation();
  EXPECT_FALSE(controller.Running());
  EXPECT_EQ(driver.Mode(adapterA), 0u);
  EXPECT_FALSE(driver.HasPacketEvent(adapterA));
  // Stop flushes the adapter's queue exactly once.
  EXPECT_EQ(driver.FlushCount(adapterA), 1);
  const std::string h = std::to_string(adapterA);
  EXPECT_EQ(CallsOf(adapterA), (std::vector<std::string>{"SetPacketEvent(" + h + ",set)", "SetAdapterMode(" + h + ",3)",
                                                          "SetAdapterMode(" + h + ",0)", "FlushAdapterPacketQueue(" + h + ")",
                                                          "SetPacketEvent(" + h + ",null)"}));
  EXPECT_TRUE(CallsOf(adapterB).empty());

  // The adapter's traffic passes normally again.
  EXPECT_FALSE(driver.Arrive(adapterA, PACKET_FLAG_ON_SEND, out));
  EXPECT_FALSE(driver.Arrive(adapterA, PACKET_FLAG_ON_RECEIVE, in));
  const auto passed = driver.PassedNormally();
  ASSERT_EQ(passed.size(), 2u);
  EXPECT_EQ(passed[0].Bytes, out);
  EXPECT_EQ(passed[1].Bytes, in);
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_F(ControllerTest, StartDoesNothingWithoutASelectedAdapter) {
  struct Case {
    int index;
    bool emptyList;
  };
  // Indices below 0 or past the last adapter, and any index into an empty list, are refused by
  // returning false without any driver call.
  for (const Case& c : {Case{-1, false}, Case{3, false}, Case{32, false}, Case{1000, false}, Case{0, true}}) {
    SCOPED_TRACE(::testing::Message() << "index " << c.index << (c.emptyList ? ", empty list" : ""));
    driverapi::AdapterList list = Adapters();
    if (c.emptyList) list.Count = 0;
    driver.ClearCalls();
    EXPECT_FALSE(controller.StartEmulation(list, c.index, {}, settings, rates));
    EXPECT_FALSE(controller.Running());
    EXPECT_TRUE(driver.Calls().empty());
  }
}

TEST_F(ControllerTest, StartDoesNothingWhileRunning) {
  ASSERT_TRUE(Start(0));
  ASSERT_TRUE(WaitForMode(adapterA, 3));
  // A second Start, on another adapter or the same one, returns false and makes no driver call.
  EXPECT_FALSE(Start(1));
  EXPECT_FALSE(Start(0));
  EXPECT_TRUE(controller.Running());
  EXPECT_TRUE(CallsOf(adapterB).empty());
  EXPECT_EQ(CallsOf(adapterA).size(), 2u);  // registration and redirection of the first Start only
  controller.StopEmulation();
  EXPECT_FALSE(controller.Running());
  EXPECT_EQ(driver.Mode(adapterA), 0u);
}

TEST_F(ControllerTest, StopDiscardsFramesWaitingInTheEngineQueues) {
  struct Case {
    const char* name;
    void (*configure)(config::TEmulationSettings&, const config::TShapingRateTable&);
    std::size_t length;
    // How many frames the queue under test holds.
    std::size_t (*held)(engine::TEngine&);
  };
  const Case cases[] = {
      {"shaper",
       // 150 bytes per second with a one-frame bucket: a full-size frame needs ten seconds of credit.
       [](config::TEmulationSettings& s, const config::TShapingRateTable& r) { s.RateIndex = r.IndexOfName("Slowest"); },
       1514,
       [](engine::TEngine& e) {
         platform::ScopedLock rate(e.RateLock);
         return e.ShaperQueueOut ? static_cast<std::size_t>(e.ShaperQueueOut->Count()) : 0;
       }},
      {"latency",
       [](config::TEmulationSettings& s, const config::TShapingRateTable&) {
         // A fixed delay of 60000 ms keeps each frame queued for a minute, far longer than the
         // test runs.
         s.Latency = {.Enabled = true, .Kind = config::kLatencyFixed, .DelayFrom = 60000, .DelayTo = 60000, .Impact = 100};
       },
       100,
       [](engine::TEngine& e) {
         platform::ScopedLock latency(e.LatencyLock);
         return e.LatencyQueue.Size();
       }},
      {"reordering",
       [](config::TEmulationSettings& s, const config::TShapingRateTable&) {
         s.Reordering = {.Enabled = true, .Impact = 1000, .Gap = 1000};
       },
       100,
       [](engine::TEngine& e) {
         platform::ScopedLock rate(e.RateLock);
         return e.ReorderQueueOut ? static_cast<std::size_t>(e.ReorderQueueOut->Count()) : 0;
       }},
  };
  constexpr std::uint32_t kFrames = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings = {};
    c.configure(settings, rates);
    driver.ClearSent();
    ASSERT_TRUE(Start(0));
    ASSERT_TRUE(WaitForMode(adapterA, 3));
    SendFromHost(0, kFrames, c.length);
    // All 20 frames must be held before Stop, none of them released yet.
    ASSERT_TRUE(WaitUntil([&] { return c.held(engine) == kFrames; }));
    EXPECT_EQ(Counters().OutReleasedPackets, 0u);

    controller.StopEmulation();
    // Stop empties the queue instead of sending what it holds.
    EXPECT_EQ(c.held(engine), 0u);
    // The send queues keep their order: had any held frame been handed over, it would go out
    // before this one.
    auto marker = EthernetFrame(kRemote, kMacA, 999, 60);
    driverapi::PacketBuffer packet{};
    packet.Direction = PACKET_FLAG_ON_SEND;
    packet.Length = static_cast<std::uint32_t>(marker.size());
    std::memcpy(packet.Frame, marker.data(), marker.size());
    // Forward sends the marker without any reader, so it is the only frame that can reach the
    // driver here.
    engine::Forward(engine, {adapterA, &packet}, engine::TForwardRoute::ByDirection);
    ExpectSentExactly(1, 0);
    const auto sent = driver.SentToAdapter();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Bytes, marker);
  }
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_F(ControllerTest, StopStillSendsFramesHandedToReinjection) {
  constexpr std::uint32_t kFrames = 200;
  // With the gate closed, sends to the driver are held back; the frames leave the engine but do
  // not reach the driver.
  gate.Close();
  ASSERT_TRUE(Start(0));
  ASSERT_TRUE(WaitForMode(adapterA, 3));
  SendFromHost(0, kFrames);
  ASSERT_TRUE(gate.WaitUntilHeld(1, 5s));
  // All 200 frames have been released by the engine before Stop, yet the driver has received none
  // of them.
  ASSERT_TRUE(WaitUntil([&] { return Counters().OutReleasedPackets == kFrames; }));

  controller.StopEmulation();
  EXPECT_FALSE(controller.Running());
  EXPECT_EQ(driver.Mode(adapterA), 0u);
  // Stop returns with the adapter restored while the held sends are still waiting.
  EXPECT_EQ(driver.SentCount(), 0u);

  gate.Open();
  // Once the gate opens, all 200 frames go out in the order they were sent.
  ExpectSentExactly(kFrames, 0);
  const auto sent = driver.SentToAdapter();
  ASSERT_EQ(sent.size(), kFrames);
  for (std::uint32_t i = 0; i < kFrames; ++i) EXPECT_EQ(SequenceOf(sent[i].Bytes), i);
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_F(ControllerTest, LatencyThreadReleasesDelayedFramesInArrivalOrder) {
  constexpr auto kDelay = 100ms;
  // Fixed 100 ms delay. Frames alternate out and in, so each direction gets three of the six.
  settings.Latency = {.Enabled = true, .Kind = config::kLatencyFixed, .DelayFrom = 100, .DelayTo = 100, .Impact = 100};
  ASSERT_TRUE(Start(0));
  ASSERT_TRUE(WaitForMode(adapterA, 3));
  std::vector<platform::Clock::Monotonic::time_point> arrived;
  for (std::uint32_t i = 0; i < 6; ++i) {
    arrived.push_back(platform::Clock::Monotonic::now());
    const bool out = i % 2 == 0;
    ASSERT_TRUE(driver.Arrive(adapterA, out ? PACKET_FLAG_ON_SEND : PACKET_FLAG_ON_RECEIVE,
                              out ? EthernetFrame(kRemote, kMacA, i) : EthernetFrame(kMacA, kRemote, i)));
  }
  ExpectSentExactly(3, 3);
  const auto toAdapter = driver.SentToAdapter();
  const auto toStack = driver.SentToStack();
  ASSERT_EQ(toAdapter.size(), 3u);
  ASSERT_EQ(toStack.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Even-numbered frames went to the adapter and odd ones to the stack, each in arrival order.
    EXPECT_EQ(SequenceOf(toAdapter[i].Bytes), 2 * i);
    EXPECT_EQ(SequenceOf(toStack[i].Bytes), 2 * i + 1);
  }
  for (const auto& sent : {toAdapter, toStack}) {
    for (const auto& frame : sent)
      EXPECT_GE(frame.Time - arrived[SequenceOf(frame.Bytes)], kDelay) << "frame " << SequenceOf(frame.Bytes);
  }
  const engine::TEngineCounters counters = Counters();
  EXPECT_EQ(counters.OutDelayed, 3u);
  EXPECT_EQ(counters.InDelayed, 3u);
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_F(ControllerTest, FramesDelayedBeforeLatencyIsSwitchedOffStillLeaveWhenDue) {
  constexpr auto kDelay = 300ms;
  settings.Latency = {.Enabled = true, .Kind = config::kLatencyFixed, .DelayFrom = 300, .DelayTo = 300, .Impact = 100};
  ASSERT_TRUE(Start(0));
  ASSERT_TRUE(WaitForMode(adapterA, 3));
  const auto arrived = platform::Clock::Monotonic::now();
  SendFromHost(0, 2);
  ASSERT_TRUE(WaitUntil([&] { return Counters().OutDelayed == 2; }));
  // Switched off while frames 0 and 1 are still delayed; only the latency part is applied, and
  // only those two frames are timed below.
  settings.Latency.Enabled = false;
  engine::ApplySettings(engine, engine::ssLatency, settings, rates);
  SendFromHost(2, 2);
  ExpectSentExactly(4, 0);
  for (const auto& frame : driver.SentToAdapter()) {
    if (SequenceOf(frame.Bytes) < 2) {
      EXPECT_GE(frame.Time - arrived, kDelay) << "frame " << SequenceOf(frame.Bytes);
    }
  }
  EXPECT_EQ(Counters().OutReleasedPackets, 4u);
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_F(ControllerTest, ShaperThreadsLetQueuedFramesGoAsCreditGrows) {
  // Outgoing 10000 bytes per second, 100 bytes per tick; the credit starts at 0.
  rates.Add(config::TShapingRate("Shaped", "Unlimited:80000"));
  rates.Sort();
  settings.RateIndex = rates.IndexOfName("Shaped");
  // Taken before Start, since the credit grows from 0 once the run starts.
  const auto started = platform::Clock::Monotonic::now();
  ASSERT_TRUE(Start(0));
  ASSERT_TRUE(WaitForMode(adapterA, 3));
  // Five 1000-byte frames go out, then one comes in; all six must leave, the outgoing ones in
  // order.
  SendFromHost(0, 5, 1000);
  ASSERT_TRUE(driver.Arrive(adapterA, PACKET_FLAG_ON_RECEIVE, EthernetFrame(kMacA, kRemote, 5, 1000)));
  ExpectSentExactly(5, 1);
  const auto sent = driver.SentToAdapter();
  ASSERT_EQ(sent.size(), 5u);
  for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(SequenceOf(sent[i].Bytes), i);
  // 5000 bytes of credit take at least 50 ticks of the 10 ms timer.
  EXPECT_GE(sent.back().Time - started, 500ms);
  const engine::TEngineCounters counters = Counters();
  EXPECT_EQ(counters.OutDropped, 0u);
  EXPECT_EQ(counters.OutReleasedPackets, 5u);
  EXPECT_EQ(counters.InReleasedPackets, 1u);
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_F(ControllerTest, TickTakesThisSecondsBytesAndTheCounters) {
  ASSERT_TRUE(Start(0));
  ASSERT_TRUE(WaitForMode(adapterA, 3));
  SendFromHost(0, 2, 100);
  ASSERT_TRUE(driver.Arrive(adapterA, PACKET_FLAG_ON_RECEIVE, EthernetFrame(kMacA, kRemote, 7, 60)));
  ExpectSentExactly(2, 1);

  // The sample holds the bytes released since the last tick: 2 × 100 = 200 out and 60 in.
  const engine::TTick first = controller.Tick();
  EXPECT_EQ(first.Sample.Incoming, 60u);
  EXPECT_EQ(first.Sample.Outgoing, 200u);
  EXPECT_EQ(first.Counters.InReleasedPackets, 1u);
  EXPECT_EQ(first.Counters.OutReleasedPackets, 2u);
  EXPECT_EQ(first.Counters.InReleasedBytes, 60u);
  EXPECT_EQ(first.Counters.OutReleasedBytes, 200u);
  EXPECT_EQ(first.Counters.OutProcessed, 2u);
  EXPECT_FALSE(first.LimitReached);

  // Taken by exchange: a second without traffic is 0, while the counters keep their totals.
  const engine::TTick second = controller.Tick();
  EXPECT_EQ(second.Sample.Incoming, 0u);
  EXPECT_EQ(second.Sample.Outgoing, 0u);
  EXPECT_EQ(second.Counters.OutReleasedBytes, 200u);
  // Each Tick appends its sample, so two ticks give two samples.
  ASSERT_EQ(controller.Samples().size(), 2u);
  EXPECT_EQ(controller.Samples()[0].Outgoing, 200u);
  EXPECT_TRUE(controller.Running());
}

TEST_F(ControllerTest, StartZeroesTheCountersAndTheSecondsBytes) {
  ASSERT_TRUE(Start(0));
  ASSERT_TRUE(WaitForMode(adapterA, 3));
  SendFromHost(0, 3);
  ExpectSentExactly(3, 0);
  controller.StopEmulation();
  // Stop leaves the second's bytes in place: 3 × 100 = 300 remain until the next Start.
  ASSERT_EQ(engine.SecondBytesOut.load(), 300u);

  ASSERT_TRUE(Start(0));
  // A tick right after the second Start shows zeros, and the sample list starts over with one
  // entry.
  const engine::TTick tick = controller.Tick();
  EXPECT_EQ(tick.Sample.Outgoing, 0u);
  EXPECT_EQ(tick.Counters.OutReleasedPackets, 0u);
  EXPECT_EQ(tick.Counters.OutReleasedBytes, 0u);
  EXPECT_EQ(tick.Counters.OutProcessed, 0u);
  EXPECT_EQ(controller.Samples().size(), 1u);
}

TEST_F(ControllerTest, RunTimeLimitStopsOnItsTick) {
  struct Case {
    int limit;
    int stopsAt;  // 0: never within the ticks made
  };
  constexpr int kTicks = 5;
  // One run after another: each Start counts its ticks from 0 again.
  for (const Case& c : {Case{3, 3}, Case{0, 0}, Case{1, 1}, Case{3, 3}}) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit);
    // Limit 0 never stops the run. Limit n stops it on tick n, and the emulation is already
    // stopped when that Tick returns.
    controller.SetRunTimeLimit(c.limit);
    ASSERT_TRUE(Start(0));
    ASSERT_TRUE(WaitForMode(adapterA, 3));
    for (int i = 1; i <= kTicks; ++i) {
      const engine::TTick tick = controller.Tick();
      if (i == c.stopsAt) {
        EXPECT_TRUE(tick.LimitReached) << "tick " << i;
        EXPECT_FALSE(controller.Running());
        EXPECT_EQ(driver.Mode(adapterA), 0u);
        break;
      }
      EXPECT_FALSE(tick.LimitReached) << "tick " << i;
      EXPECT_TRUE(controller.Running());
    }
    // Also called after the limit has stopped the run, so every case ends with a Stop.
    controller.StopEmulation();
  }
  EXPECT_TRUE(errors.Texts().empty());
}

// What the status bar shows comes from the controller, whether a run is going or not.
TEST_F(ControllerTest, StatusLightsWhatIsInForce) {
  struct Case {
    const char* name;
    std::function<void(config::TEmulationSettings&)> change;
    engine::TEmulationStatus expected;
  };
  // Each case changes a copy of the base settings, so flags from one case do not carry into the
  // next.
  const std::vector<Case> cases = {
      {"nothing", [](auto&) {}, {}},
      {"latency", [](auto& s) { s.Latency.Enabled = true; }, {.Latency = true}},
      {"loss and corruption", [](auto& s) { s.Loss.Enabled = s.Corruption.Enabled = true; },
       {.Loss = true, .Corruption = true}},
      {"duplication, reordering, blocking",
       [](auto& s) { s.Duplication.Enabled = s.Reordering.Enabled = s.Blocking.Enabled = true; },
       {.Duplication = true, .Reordering = true, .PortBlocking = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::TEmulationSettings changed = settings;
    c.change(changed);
    // Applied without any run going; Status reflects the change at once.
    engine::ApplySettings(engine, engine::ssAll, changed, rates);
    EXPECT_EQ(controller.Status(), c.expected);
  }

  // A limit in one direction only still lights the speed limit.
  config::TEmulationSettings limited = settings;
  limited.RateIndex = rates.IndexOfName("Slowest");
  ASSERT_GE(limited.RateIndex, 0);
  // Only the rate part is applied, so the flags of the last case stay in force.
  engine::ApplySettings(engine, engine::ssRate, limited, rates);
  EXPECT_TRUE(controller.Status().RateLimited);

  selection::TTrafficFilter filter;
  selection::TGroupList groups;
  selection::ResetFilter(filter);
  filter.Scope = selection::fsOnlyMatching;
  engine::ApplyFilter(engine, filter, groups);
  EXPECT_EQ(controller.Status().FilterScope, selection::fsOnlyMatching);

  // Start applies the settings again but leaves the filter as it was handed over.
  ASSERT_TRUE(Start(0));
  ASSERT_TRUE(WaitForMode(adapterA, 3));
  EXPECT_EQ(controller.Status().FilterScope, selection::fsOnlyMatching);
  // Widened to everything before sending, so both frames go through and are counted by the
  // controller.
  filter.Scope = selection::fsEverything;
  engine::ApplyFilter(engine, filter, groups);
  SendFromHost(0, 2);
  ExpectSentExactly(2, 0);
  EXPECT_EQ(controller.Counters().OutReleasedPackets, 2u);
}

}  // namespace
}  // namespace engine_test
