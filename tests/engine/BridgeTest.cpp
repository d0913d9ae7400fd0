/*
 * Exercises the engine's bridge mode against a simulated driver. In this mode two adapters are
 * redirected together, and frames entering one leave through the other. BridgeTest starts full
 * runs through the fixture's Start with the ethA–ethB bridge, then checks driver calls, hardware
 * filters, sent frames and counters up to StopEmulation; each loop case clears sent frames and
 * starts and stops its own run. BridgeFrameTest creates the engine queues and applies the settings
 * itself, so that TBridgeThread::HandleFrame can be called on a single packet without reader
 * threads. BridgeStartTest checks that a refused bridge start leaves no driver calls, queues or
 * open capture files behind.
 */
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "capture/LibpcapWriter.h"
#include "engine/Readers.h"
#include "tests/engine/EngineFixture.h"
#include "tests/common/TemporaryFolder.h"

namespace engine_test {
namespace {

using driverapi::AdapterHandle;
using driverapi::PACKET_FLAG_BRIDGED;
using Mac = MacAddress;

// Devices on either side of the bridge.
constexpr Mac kLeft{0x02, 0, 0, 0, 0, 0x51};
constexpr Mac kRight{0x02, 0, 0, 0, 0, 0x52};
// Group destinations: an incoming frame sent to either is expected to reach both the own stack and
// the far side of the bridge.
constexpr Mac kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr Mac kMulticast{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};

// Bridging on, joining ethA and ethB, which the tests use as adapters A (index 0) and B (index 1);
// adapter C (index 2) stays outside the bridge.
engine::TBridgeSetting Bridge() { return {true, "\\DEVICE\\ethA", "\\DEVICE\\ethB"}; }

class BridgeTest : public ThreadedEngineTest {
 protected:
  // Starts the bridge with the adapter at `emulated` (0 = A, 1 = B) selected.
  void StartBridge(int emulated) {
    ASSERT_TRUE(Start(emulated, Bridge()));
    // Both readers start on their own threads, so both modes are waited for before any frame
    // arrives; a frame arriving on an adapter that is not yet redirected would pass normally
    // instead of reaching the bridge.
    ASSERT_TRUE(WaitForMode(adapterA, 3));
    ASSERT_TRUE(WaitForMode(adapterB, 3));
  }

  // Must be called before StartBridge, because Start applies the settings it is handed; the tests
  // below show every frame reaching the pipeline counted as dropped.
  void LoseEveryFrame() {
    settings.Loss.Enabled = true;
    settings.Loss.Type = config::kAmountFixedNumber;
    settings.Loss.Impact = 1;
  }
};

TEST_F(BridgeTest, BothAdaptersRedirectPromiscuouslyUntilStop) {
  StartBridge(0);
  // Each side adds promiscuous reception to its own original filter, so that frames addressed to
  // other devices also reach the bridge.
  EXPECT_EQ(driver.HwFilter(adapterA), kFilterA | driverapi::NDIS_PACKET_TYPE_PROMISCUOUS);
  EXPECT_EQ(driver.HwFilter(adapterB), kFilterB | driverapi::NDIS_PACKET_TYPE_PROMISCUOUS);
  EXPECT_TRUE(driver.HasPacketEvent(adapterA));
  EXPECT_TRUE(driver.HasPacketEvent(adapterB));

  controller.StopEmulation();
  EXPECT_FALSE(controller.Running());
  // Each adapter logs its setup as event, filter read, filter set and redirect; at teardown it
  // clears the mode, puts back the filter it read, flushes its queue and removes its event last.
  for (const auto& [handle, filter] : {std::pair{adapterA, kFilterA}, std::pair{adapterB, kFilterB}}) {
    SCOPED_TRACE(handle);
    EXPECT_EQ(driver.Mode(handle), 0u);
    EXPECT_EQ(driver.HwFilter(handle), filter);
    EXPECT_FALSE(driver.HasPacketEvent(handle));
    const std::string h = std::to_string(handle);
    char set[16], restored[16];
    // Filters appear in the driver's log as lowercase hex with a 0x prefix.
    std::snprintf(set, sizeof set, "0x%x", filter | driverapi::NDIS_PACKET_TYPE_PROMISCUOUS);
    std::snprintf(restored, sizeof restored, "0x%x", filter);
    EXPECT_EQ(CallsOf(handle),
              (std::vector<std::string>{"SetPacketEvent(" + h + ",set)", "GetHwPacketFilter(" + h + ")",
                                        "SetHwPacketFilter(" + h + "," + set + ")", "SetAdapterMode(" + h + ",3)",
                                        "SetAdapterMode(" + h + ",0)", "SetHwPacketFilter(" + h + "," + restored + ")",
                                        "FlushAdapterPacketQueue(" + h + ")", "SetPacketEvent(" + h + ",null)"}));
  }
  // Adapter C is outside the bridge and gets no calls at all.
  EXPECT_TRUE(CallsOf(adapterC).empty());
  // The reader of A is freed before the reader of B.
  const auto calls = driver.Calls();
  const auto lastOfA = std::find(calls.begin(), calls.end(), "SetPacketEvent(" + std::to_string(adapterA) + ",null)");
  const auto firstStopOfB = std::find(calls.begin(), calls.end(), "SetAdapterMode(" + std::to_string(adapterB) + ",0)");
  EXPECT_LT(lastOfA - calls.begin(), firstStopOfB - calls.begin());
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_F(BridgeTest, SetupFailureOfOneSideLeavesItsAdapterAsItWasAndTheOtherSideRuns) {
  using Call = driverapi::SimulatedDriver::Call;
  struct Case {
    Call failing;
    const char* message;
  };
  // Each case makes one setup call on A fail once; the two hardware filter calls share one error
  // text.
  const Case cases[] = {
      {Call::SetPacketEvent, "Error occured in TBridgeThread: Failed to setup system event"},
      {Call::GetHwPacketFilter, "Error occured in TBridgeThread: Error while getting/setting hardware filter"},
      {Call::SetHwPacketFilter, "Error occured in TBridgeThread: Error while getting/setting hardware filter"},
      {Call::SetAdapterMode, "Error occured in TBridgeThread: Failed to set filter"},
  };
  // The error list is never cleared between cases, so each case waits for one more error than the
  // case before it.
  std::size_t reported = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    driver.ClearSent();
    // Only A's next call of that kind fails, so B's setup goes through untouched.
    gate.FailOnce(adapterA, c.failing);
    ASSERT_TRUE(Start(0, Bridge()));
    ASSERT_TRUE(errors.WaitForCount(++reported, 5s));
    EXPECT_EQ(errors.Texts().back(), c.message);
    // StartBridge would also wait for A's mode, which never comes; only B is waited for here.
    ASSERT_TRUE(WaitForMode(adapterB, 3));
    EXPECT_TRUE(controller.Running());
    // A ends with mode 0, its original filter and no event, even when its filter or event had
    // already been set before the failing step.
    EXPECT_EQ(driver.Mode(adapterA), 0u);
    EXPECT_EQ(driver.HwFilter(adapterA), kFilterA);
    EXPECT_FALSE(driver.HasPacketEvent(adapterA));

    // B's side goes on bridging: its transit frames still leave through A.
    const auto frame = EthernetFrame(kLeft, kRight, 8);
    // The frame enters B from kRight, addressed to kLeft; it is transit, so it has to leave
    // through A even though A's reader is gone.
    ASSERT_TRUE(driver.Arrive(adapterB, PACKET_FLAG_ON_RECEIVE, frame));
    ExpectSentExactly(1, 0);
    const auto sent = driver.SentToAdapter();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Adapter, adapterA);
    EXPECT_EQ(sent[0].Bytes, frame);

    controller.StopEmulation();
    // Stopping restores B, and A's filter is unchanged, so the next case starts from the same
    // driver state.
    EXPECT_EQ(driver.Mode(adapterB), 0u);
    EXPECT_EQ(driver.HwFilter(adapterB), kFilterB);
    EXPECT_EQ(driver.HwFilter(adapterA), kFilterA);
  }
  // Each case reported exactly one error, and none more arrived from the teardowns.
  EXPECT_EQ(errors.Texts().size(), reported);
}

TEST_F(BridgeTest, TransitFrameCrossesOnceCountedRelativeToTheEmulatedAdapter) {
  struct Case {
    int emulated;       // 0 = A, 1 = B
    bool arrivesOnA;
    bool countedIncoming;
  };
  // Direction is judged from the emulated adapter. A frame entering through the emulated adapter
  // counts as incoming; one entering through the other adapter leaves through the emulated one and
  // counts as outgoing. For example, emulated B with arrival on A is outgoing.
  const Case cases[] = {{0, true, true}, {0, false, false}, {1, true, false}, {1, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "emulated " << (c.emulated ? "B" : "A") << ", arrives on "
                                      << (c.arrivesOnA ? "A" : "B"));
    driver.ClearSent();
    StartBridge(c.emulated);
    const AdapterHandle in = c.arrivesOnA ? adapterA : adapterB;
    const AdapterHandle out = c.arrivesOnA ? adapterB : adapterA;
    // The destination is not the adapter's own MAC, so the frame is transit; its 200 bytes let the
    // byte counters be checked.
    const auto frame = EthernetFrame(kRight, kLeft, 1, 200);
    ASSERT_TRUE(driver.Arrive(in, PACKET_FLAG_ON_RECEIVE, frame));
    ExpectSentExactly(1, 0);
    const auto sent = driver.SentToAdapter();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Adapter, out);
    // The forwarded copy is sent out of the far adapter and carries the bridged flag.
    EXPECT_EQ(sent[0].Direction, PACKET_FLAG_ON_SEND);
    EXPECT_EQ(sent[0].Flags & PACKET_FLAG_BRIDGED, PACKET_FLAG_BRIDGED);
    EXPECT_EQ(sent[0].Bytes, frame);
    const engine::TEngineCounters counters = Counters();
    EXPECT_EQ(counters.InReleasedPackets, c.countedIncoming ? 1u : 0u);
    EXPECT_EQ(counters.OutReleasedPackets, c.countedIncoming ? 0u : 1u);
    // All 200 bytes land in the counter of one direction, whichever it is.
    EXPECT_EQ(counters.InReleasedBytes + counters.OutReleasedBytes, 200u);
    controller.StopEmulation();
  }
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_F(BridgeTest, BroadcastReachesTheOwnStackUnemulatedAndTheOtherSideEmulated) {
  // Loss acts only on the copy forwarded to the other side. The copy for the own stack bypasses
  // the pipeline, so it arrives even when every frame is lost.
  for (const bool lossy : {false, true}) {
    for (const Mac& group : {kBroadcast, kMulticast}) {
      SCOPED_TRACE(::testing::Message() << (lossy ? "losing every frame" : "no impairment") << ", group "
                                        << int{group[0]});
      // Reset on each pass because LoseEveryFrame changes the settings in place.
      settings = {};
      if (lossy) LoseEveryFrame();
      driver.ClearSent();
      StartBridge(0);
      const auto frame = EthernetFrame(group, kLeft, 3);
      ASSERT_TRUE(driver.Arrive(adapterA, PACKET_FLAG_ON_RECEIVE, frame));
      // With loss, only the stack copy is sent.
      ExpectSentExactly(lossy ? 0 : 1, 1);
      const auto stack = driver.SentToStack();
      ASSERT_EQ(stack.size(), 1u);
      EXPECT_EQ(stack[0].Adapter, adapterA);
      EXPECT_EQ(stack[0].Direction, PACKET_FLAG_ON_RECEIVE);
      // The stack copy goes up A's own stack as received, without the bridged flag.
      EXPECT_EQ(stack[0].Flags & PACKET_FLAG_BRIDGED, 0u);
      EXPECT_EQ(stack[0].Bytes, frame);
      const auto out = driver.SentToAdapter();
      if (!lossy) {
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].Adapter, adapterB);
        EXPECT_EQ(out[0].Flags & PACKET_FLAG_BRIDGED, PACKET_FLAG_BRIDGED);
        EXPECT_EQ(out[0].Bytes, frame);
      }
      // Only the copy for the other side went through the pipeline.
      const engine::TEngineCounters counters = Counters();
      EXPECT_EQ(counters.InProcessed, 1u);
      // InProcessed is 1 in both passes, so the stack copy was never counted.
      EXPECT_EQ(counters.InDropped, lossy ? 1u : 0u);
      EXPECT_EQ(counters.InReleasedPackets, lossy ? 0u : 1u);
      controller.StopEmulation();
    }
  }
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_F(BridgeTest, OwnTrafficIsEmulatedOnItsAdapterAndNotForwarded) {
  struct Case {
    const char* name;
    bool onA;
    std::uint32_t direction;
  };
  // Frames to or from an adapter's own MAC stay on that adapter in the direction they came. Those
  // on B are emulated too, although A is the selected adapter.
  const Case cases[] = {{"incoming on A", true, PACKET_FLAG_ON_RECEIVE},
                        {"outgoing on A", true, PACKET_FLAG_ON_SEND},
                        {"incoming on B", false, PACKET_FLAG_ON_RECEIVE},
                        {"outgoing on B", false, PACKET_FLAG_ON_SEND}};
  for (const bool lossy : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (lossy ? ", losing every frame" : ""));
      settings = {};
      if (lossy) LoseEveryFrame();
      driver.ClearSent();
      StartBridge(0);
      const AdapterHandle own = c.onA ? adapterA : adapterB;
      const Mac& ownMac = c.onA ? kMacA : kMacB;
      const bool incoming = c.direction == PACKET_FLAG_ON_RECEIVE;
      // Incoming frames are addressed to the own MAC, and outgoing ones come from it.
      const auto frame = incoming ? EthernetFrame(ownMac, kLeft, 4) : EthernetFrame(kLeft, ownMac, 4);
      ASSERT_TRUE(driver.Arrive(own, c.direction, frame));
      const std::size_t expected = lossy ? 0 : 1;
      // Incoming own traffic goes only to the stack, and outgoing only to the adapter; with loss
      // neither is sent.
      ExpectSentExactly(incoming ? 0 : expected, incoming ? expected : 0);
      if (!lossy) {
        const auto sent = incoming ? driver.SentToStack() : driver.SentToAdapter();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].Adapter, own);
        EXPECT_EQ(sent[0].Direction, c.direction);
        EXPECT_EQ(sent[0].Flags & PACKET_FLAG_BRIDGED, 0u);
        EXPECT_EQ(sent[0].Bytes, frame);
      }
      const engine::TEngineCounters counters = Counters();
      // Counted in the frame's own direction, whichever adapter it came on.
      EXPECT_EQ(incoming ? counters.InProcessed : counters.OutProcessed, 1u);
      EXPECT_EQ(incoming ? counters.InDropped : counters.OutDropped, lossy ? 1u : 0u);
      controller.StopEmulation();
    }
  }
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_F(BridgeTest, IncomingOnlyEmulatesFramesEnteringThroughTheEmulatedAdapter) {
  // With incoming-only emulation and total loss, the frame entering A, the emulated adapter, is
  // dropped. The frame entering B is outgoing relative to A, so it is forwarded through A without
  // being processed.
  settings.Direction = config::kDirectionIncoming;
  LoseEveryFrame();
  StartBridge(0);
  const auto enteringA = EthernetFrame(kRight, kLeft, 5);
  const auto enteringB = EthernetFrame(kLeft, kRight, 6);
  ASSERT_TRUE(driver.Arrive(adapterA, PACKET_FLAG_ON_RECEIVE, enteringA));
  ASSERT_TRUE(driver.Arrive(adapterB, PACKET_FLAG_ON_RECEIVE, enteringB));
  ExpectSentExactly(1, 0);
  const auto sent = driver.SentToAdapter();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Adapter, adapterA);
  EXPECT_EQ(sent[0].Direction, PACKET_FLAG_ON_SEND);
  EXPECT_EQ(sent[0].Bytes, enteringB);
  const engine::TEngineCounters counters = Counters();
  EXPECT_EQ(counters.InDropped, 1u);
  EXPECT_EQ(counters.OutProcessed, 0u);
  EXPECT_EQ(counters.OutReleasedPackets, 0u);
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_F(BridgeTest, DuplicatedTransitFrameCountsBothCopiesInItsDirection) {
  // Fixed duplication with impact 1 yields one extra copy, so two identical frames leave through
  // B.
  settings.Duplication = {.Enabled = true, .Impact = 1, .Type = config::kAmountFixedNumber};
  StartBridge(0);
  const auto frame = EthernetFrame(kRight, kLeft, 7, 120);
  ASSERT_TRUE(driver.Arrive(adapterA, PACKET_FLAG_ON_RECEIVE, frame));
  ExpectSentExactly(2, 0);
  for (const auto& sent : driver.SentToAdapter()) {
    EXPECT_EQ(sent.Adapter, adapterB);
    EXPECT_EQ(sent.Bytes, frame);
  }
  const engine::TEngineCounters counters = Counters();
  EXPECT_EQ(counters.InDuplicated, 1u);
  EXPECT_EQ(counters.InReleasedPackets, 2u);
  EXPECT_EQ(counters.OutReleasedPackets, 0u);
  // Both copies count in the incoming bytes of this second: 2 × 120 = 240.
  EXPECT_EQ(engine.SecondBytesIn.load(), 240u);
}

// --- One frame through HandleFrame, without the reader threads -----------------------------------

class BridgeFrameTest : public ThreadedEngineTest {
 protected:
  // Queues are created under RateLock and all settings are applied before any case runs, so
  // HandleFrame has queues and settings to work with.
  BridgeFrameTest() {
    {
      platform::ScopedLock rate(engine.RateLock);
      engine.CreateQueues(settings.MaxQueueSize);
    }
    engine::ApplySettings(engine, engine::ssAll, settings, rates);
  }
  ~BridgeFrameTest() override {
    // Freed under the same lock they were created under.
    platform::ScopedLock rate(engine.RateLock);
    engine.FreeQueues();
  }
};

TEST_F(BridgeFrameTest, RulesOfTheBridgeReader) {
  struct Out {
    bool toStack;
    bool onOwn;
    std::uint32_t direction;
    bool bridged;
  };
  struct Case {
    const char* name;
    bool emulatedIsOwn;
    std::uint32_t direction;
    Mac dst, src;
    std::size_t length;
    std::vector<Out> out;  // at most one each way
    std::uint64_t in, outCounted;  // InProcessed, OutProcessed
  };
  // A is the reader's own adapter and B its far side.
  const Mac own = kMacA;
  // Rules the table traces. Frames to or from the own MAC stay on A without the bridged flag.
  // Transit frames and incoming group frames go out B bridged and are counted relative to the
  // emulated adapter; incoming group frames also reach A's stack. Frames sent through A from a
  // foreign MAC go out A again, bridged and uncounted.
  const Case cases[] = {
      {"incoming to the own MAC", true, PACKET_FLAG_ON_RECEIVE, own, kLeft, 100,
       {{true, true, PACKET_FLAG_ON_RECEIVE, false}}, 1, 0},
      {"outgoing from the own MAC", true, PACKET_FLAG_ON_SEND, kLeft, own, 100,
       {{false, true, PACKET_FLAG_ON_SEND, false}}, 0, 1},
      {"own traffic while the other adapter is emulated", false, PACKET_FLAG_ON_RECEIVE, own, kLeft, 100,
       {{true, true, PACKET_FLAG_ON_RECEIVE, false}}, 1, 0},
      {"outgoing broadcast from the own MAC", true, PACKET_FLAG_ON_SEND, kBroadcast, own, 100,
       {{false, true, PACKET_FLAG_ON_SEND, false}}, 0, 1},
      {"incoming transit, own adapter emulated", true, PACKET_FLAG_ON_RECEIVE, kRight, kLeft, 100,
       {{false, false, PACKET_FLAG_ON_SEND, true}}, 1, 0},
      {"incoming transit, other adapter emulated", false, PACKET_FLAG_ON_RECEIVE, kRight, kLeft, 100,
       {{false, false, PACKET_FLAG_ON_SEND, true}}, 0, 1},
      {"incoming transit from the own MAC", true, PACKET_FLAG_ON_RECEIVE, kRight, own, 100,
       {{false, false, PACKET_FLAG_ON_SEND, true}}, 1, 0},
      {"incoming broadcast", true, PACKET_FLAG_ON_RECEIVE, kBroadcast, kLeft, 100,
       {{false, false, PACKET_FLAG_ON_SEND, true}, {true, true, PACKET_FLAG_ON_RECEIVE, false}}, 1, 0},
      {"incoming multicast, other adapter emulated", false, PACKET_FLAG_ON_RECEIVE, kMulticast, kLeft, 100,
       {{false, false, PACKET_FLAG_ON_SEND, true}, {true, true, PACKET_FLAG_ON_RECEIVE, false}}, 0, 1},
      // Sent through this adapter by someone else (another bridge member): out again, unemulated.
      {"outgoing from a foreign MAC", true, PACKET_FLAG_ON_SEND, kRight, kLeft, 100,
       {{false, true, PACKET_FLAG_ON_SEND, true}}, 0, 0},
      {"outgoing broadcast from a foreign MAC", false, PACKET_FLAG_ON_SEND, kBroadcast, kLeft, 100,
       {{false, true, PACKET_FLAG_ON_SEND, true}}, 0, 0},
      // Too short to carry two addresses: treated as the adapter's own traffic.
      {"runt", true, PACKET_FLAG_ON_RECEIVE, kRight, kLeft, 10, {{true, true, PACKET_FLAG_ON_RECEIVE, false}}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver.ClearSent();
    {
      platform::ScopedLock rate(engine.RateLock);
      // No Start runs here to zero the counters, and HandleFrame adds to them, so each case zeroes
      // them itself.
      engine.Counters = {};
    }
    // The reader for A, with B as the far side and the own MAC; the last argument picks the
    // emulated adapter.
    engine::TBridgeThread reader(engine, adapterA, adapterB, own, c.emulatedIsOwn ? adapterA : adapterB);
    auto bytes = EthernetFrame(c.dst, c.src, 9, c.length);
    // Makes the buffer exactly c.length bytes; the runt has 10, fewer than the 12 that two 6-byte
    // addresses need.
    bytes.resize(c.length);
    driverapi::PacketBuffer packet{};
    packet.Direction = c.direction;
    packet.Length = static_cast<std::uint32_t>(bytes.size());
    packet.StaticFilterIndex = -1;
    std::memcpy(packet.Frame, bytes.data(), bytes.size());
    reader.HandleFrame(packet);

    std::size_t toAdapter = 0, toStack = 0;
    // Splits the expected outputs into the two counts that ExpectSentExactly takes, adapter first.
    for (const Out& o : c.out) ++(o.toStack ? toStack : toAdapter);
    ExpectSentExactly(toAdapter, toStack);
    const auto adapterSent = driver.SentToAdapter();
    const auto stackSent = driver.SentToStack();
    ASSERT_EQ(adapterSent.size() + stackSent.size(), c.out.size());
    for (std::size_t i = 0; i < c.out.size(); ++i) {
      const Out& o = c.out[i];
      // There is at most one output each way, so the expected one is the first entry of its list.
      const auto& sent = o.toStack ? stackSent[0] : adapterSent[0];
      EXPECT_EQ(sent.Adapter, o.onOwn ? adapterA : adapterB) << "output " << i;
      EXPECT_EQ(sent.Direction, o.direction) << "output " << i;
      EXPECT_EQ(sent.Flags & PACKET_FLAG_BRIDGED, o.bridged ? PACKET_FLAG_BRIDGED : 0u) << "output " << i;
      // Whether forwarded or passed up, every output carries the bytes unchanged.
      EXPECT_EQ(sent.Bytes, bytes) << "output " << i;
    }
    const engine::TEngineCounters counters = Counters();
    EXPECT_EQ(counters.InProcessed, c.in);
    EXPECT_EQ(counters.OutProcessed, c.outCounted);
  }
  EXPECT_TRUE(errors.Texts().empty());
}

// --- Start refused ----------------------------------------------------------------------------------

class BridgeStartTest : public ThreadedEngineTest {
 protected:
  // Each test gets its own folder for capture files; the destructor removes it and ignores any
  // error.
  BridgeStartTest() {
    dir_ = testsupport::NewTemporaryFolder("linkwarp-bridge");
  }
  ~BridgeStartTest() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::filesystem::path dir_;
};

TEST_F(BridgeStartTest, InvalidBridgeLeavesNothingCreated) {
  const std::string outside =
      "Cannot start simulation because you have chosen an adapter that does not belong to the bridge. "
      "Please either turn bridging off or choose either adapter in the bridge for simulation.";
  const std::string invalid = "Cannot start simulation because the bridge is invalid";
  struct Case {
    const char* name;
    engine::TBridgeSetting bridge;
    int selected;
    const std::string& message;
  };
  // A missing or empty adapter name makes the bridge invalid, and this is checked before the
  // selection: case three reports invalid although its selection is outside too. Only a complete
  // bridge reports the outside selection.
  const Case cases[] = {
      {"A missing", {true, "\\DEVICE\\gone", "\\DEVICE\\ethB"}, 1, invalid},
      {"B missing", {true, "\\DEVICE\\ethA", "\\DEVICE\\ethZ"}, 0, invalid},
      {"both missing, selection outside", {true, "", "\\DEVICE\\eth"}, 2, invalid},
      {"selection outside", {true, "\\DEVICE\\ethA", "\\DEVICE\\ethB"}, 2, outside},
  };
  // Capture is on, so the test can show that a refused start leaves neither writer open.
  settings.Capture.Enabled = true;
  settings.Capture.Before = (dir_ / "before.pcap").string();
  settings.Capture.After = (dir_ / "after.pcap").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const driverapi::AdapterList list = Adapters();
    // Cleared so that only the calls of this start attempt are checked.
    driver.ClearCalls();
    try {
      // A refused bridge start throws platform::Error, whereas a bad selection without a bridge
      // returns false.
      controller.StartEmulation(list, c.selected, c.bridge, settings, rates);
      ADD_FAILURE() << "Start succeeded";
    } catch (const platform::Error& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_FALSE(controller.Running());
    EXPECT_TRUE(driver.Calls().empty());  // no reader ever ran
    {
      platform::ScopedLock rate(engine.RateLock);
      EXPECT_EQ(engine.ShaperQueueIn, nullptr);
      EXPECT_EQ(engine.CaptureBefore, nullptr);
      EXPECT_EQ(engine.CaptureAfter, nullptr);
    }
    // Another writer may lock the files: the failed Start closed them.
    EXPECT_NO_THROW(capture::TLibpcapWriter(settings.Capture.Before, capture::cwmAppend, 0));
    EXPECT_NO_THROW(capture::TLibpcapWriter(settings.Capture.After, capture::cwmAppend, 0));
  }
  // The engine is stopped, not broken: a valid bridge starts.
  ASSERT_TRUE(Start(1, Bridge()));
  EXPECT_TRUE(WaitForMode(adapterA, 3));
  EXPECT_TRUE(WaitForMode(adapterB, 3));
  // C was selected in the refused cases, but the valid start leaves it untouched.
  EXPECT_EQ(driver.Mode(adapterC), 0u);
  controller.StopEmulation();
  EXPECT_TRUE(errors.Texts().empty());
}

}  // namespace
}  // namespace engine_test
