#include <atomic>
#include <thread>

#include "tests/engine/EngineFixture.h"

namespace engine_test {
namespace {

using Call = driverapi::SimulatedDriver::Call;

constexpr MacAddress kRemote{0x02, 0, 0, 0, 0, 0x99};

class ReaderTest : public ThreadedEngineTest {};

struct SetupFailure {
  const char* name;
  Call failing;
  const char* message;
  // The control calls for the adapter, "#" standing for its handle.
  std::vector<std::string> calls;
};

class ReaderSetupFailureTest : public ThreadedEngineTest, public ::testing::WithParamInterface<SetupFailure> {};

TEST_P(ReaderSetupFailureTest, EndsTheReaderAndLeavesTheAdapterInNormalMode) {
  const SetupFailure& c = GetParam();
  const driverapi::AdapterList list = Adapters();
  driver.ClearCalls();
  driver.FailCalls(c.failing, 1);
  ASSERT_TRUE(controller.StartEmulation(list, 0, {}, settings, rates));
  ASSERT_TRUE(errors.WaitForCount(1, 5s));
  EXPECT_EQ(errors.Texts(), std::vector<std::string>{c.message});

  // The reader cleaned up before it reported.
  std::vector<std::string> expected;
  const std::string h = std::to_string(adapterA);
  for (std::string call : c.calls) expected.push_back(call.replace(call.find('#'), 1, h));
  EXPECT_EQ(driver.Calls(), expected);
  EXPECT_EQ(driver.Mode(adapterA), 0u);
  EXPECT_FALSE(driver.HasPacketEvent(adapterA));
  EXPECT_EQ(driver.FlushCount(adapterA), 1);

  // The run goes on in the window until the user stops it; the adapter's traffic passes meanwhile.
  EXPECT_TRUE(controller.Running());
  EXPECT_FALSE(driver.Arrive(adapterA, PACKET_FLAG_ON_SEND, EthernetFrame(kRemote, kMacA, 1)));
  EXPECT_EQ(driver.PassedNormally().size(), 1u);
  controller.StopEmulation();
  EXPECT_FALSE(controller.Running());
  EXPECT_EQ(driver.Calls(), expected);
  EXPECT_EQ(errors.Texts().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Reader, ReaderSetupFailureTest,
    ::testing::Values(SetupFailure{"EventNotRegistered",
                                   Call::SetPacketEvent,
                                   "Error occured in TNormalThread: Failed to setup system event",
                                   {"SetPacketEvent(#,set) failed", "FlushAdapterPacketQueue(#)", "SetPacketEvent(#,null)"}},
                      SetupFailure{"RedirectRefused",
                                   Call::SetAdapterMode,
                                   "Error occured in TNormalThread: Failed to set filter",
                                   {"SetPacketEvent(#,set)", "SetAdapterMode(#,3) failed", "FlushAdapterPacketQueue(#)",
                                    "SetPacketEvent(#,null)"}}),
    [](const ::testing::TestParamInfo<SetupFailure>& param) { return std::string(param.param.name); });

TEST_F(ReaderTest, EmptySuccessfulReadIsFollowedByAnotherRead) {
  ASSERT_TRUE(Start(0));
  ASSERT_TRUE(WaitForMode(adapterA, 3));
  // One arrival signals the reader once; its frame is handed out only after three empty answers.
  // A reader that went back to waiting after an empty answer would never see it.
  driver.ReturnEmptySuccess(3);
  const auto frame = EthernetFrame(kRemote, kMacA, 5);
  ASSERT_TRUE(driver.Arrive(adapterA, PACKET_FLAG_ON_SEND, frame));
  ExpectSentExactly(1, 0);
  const auto sent = driver.SentToAdapter();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Bytes, frame);
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_F(ReaderTest, OneSignalDrainsEverythingQueued) {
  struct Case {
    int readLimit;  // frames one read hands out; 0 = a full batch
    std::uint32_t frames;
  };
  for (const Case& c : {Case{1, 5}, Case{0, 150}, Case{7, 64}}) {
    SCOPED_TRACE(::testing::Message() << "read limit " << c.readLimit << ", " << c.frames << " frames");
    driver.ClearSent();
    driver.SetReadLimit(c.readLimit);
    // Frames already queued when the reader registers its event: the driver signals it once.
    ASSERT_TRUE(driver.SetAdapterMode({adapterA, driverapi::MODE_SEND_REDIRECT | driverapi::MODE_RECV_REDIRECT}));
    for (std::uint32_t i = 0; i < c.frames; ++i)
      ASSERT_TRUE(driver.Arrive(adapterA, i % 3 ? PACKET_FLAG_ON_SEND : PACKET_FLAG_ON_RECEIVE,
                                EthernetFrame(kRemote, kMacA, i)));
    ASSERT_TRUE(Start(0));
    const std::size_t toStack = (c.frames + 2) / 3;
    ExpectSentExactly(c.frames - toStack, toStack);
    // In driver order within each way.
    std::uint32_t expected = 1;
    for (const auto& frame : driver.SentToAdapter()) {
      if (expected % 3 == 0) ++expected;
      EXPECT_EQ(SequenceOf(frame.Bytes), expected++);
    }
    expected = 0;
    for (const auto& frame : driver.SentToStack()) {
      EXPECT_EQ(SequenceOf(frame.Bytes), expected);
      expected += 3;
    }
    controller.StopEmulation();
  }
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_F(ReaderTest, StopUnderHeavyTrafficEndsWithinABatch) {
  // Traffic faster than the reader: a backlog stays queued for it as long as the feeder runs, so a
  // reader that read until the driver ran dry would not end before the traffic does.
  driver.SetRecordFrames(false);
  driver.SetReadLimit(8);
  gate.SetReadDelay(200us);
  ASSERT_TRUE(Start(0));
  ASSERT_TRUE(WaitForMode(adapterA, 3));

  constexpr int kMaxFrames = 200'000;
  constexpr std::size_t kBacklog = 256;
  std::atomic<bool> stopFeeding{false};
  std::atomic<bool> feederRanOut{false};
  std::atomic<std::uint64_t> redirected{0};
  std::thread feeder([&] {
    const auto frame = EthernetFrame(kRemote, kMacA, 0);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (int i = 0; i < kMaxFrames && !stopFeeding.load() && std::chrono::steady_clock::now() < deadline;) {
      if (driver.Queued(adapterA) >= kBacklog) {
        std::this_thread::yield();
        continue;
      }
      if (driver.Arrive(adapterA, i % 2 ? PACKET_FLAG_ON_SEND : PACKET_FLAG_ON_RECEIVE, frame)) ++redirected;
      ++i;
    }
    feederRanOut.store(!stopFeeding.load());
  });
  EXPECT_TRUE(driver.WaitForSentCount(100, 10s));
  EXPECT_TRUE(WaitUntil([&] { return driver.Queued(adapterA) >= kBacklog; }));
  controller.StopEmulation();
  const bool ranOut = feederRanOut.load();
  EXPECT_EQ(driver.Mode(adapterA), 0u);
  EXPECT_EQ(driver.Queued(adapterA), 0u);
  EXPECT_FALSE(driver.HasPacketEvent(adapterA));
  stopFeeding.store(true);
  feeder.join();
  EXPECT_FALSE(ranOut) << "the reader ended only when the traffic did";
  // The backlog left at the stop request was flushed, not read.
  const engine::TEngineCounters counters = Counters();
  EXPECT_LT(counters.InProcessed + counters.OutProcessed, redirected.load());

  // The adapter's traffic flows normally again.
  EXPECT_FALSE(driver.Arrive(adapterA, PACKET_FLAG_ON_SEND, EthernetFrame(kRemote, kMacA, 1)));
  EXPECT_FALSE(driver.PassedNormally().empty());
  EXPECT_TRUE(errors.Texts().empty());
}

}  // namespace
}  // namespace engine_test
