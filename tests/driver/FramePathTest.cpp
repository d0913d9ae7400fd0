/*
 * Drives FramePath's outgoing and incoming processing against one attached adapter and checks,
 * mode by mode, whether a frame passes on or is consumed, whether a copy lands in the adapter's
 * queue, and whether pool buffers come back. The fixture wires a PacketPool, an AdapterTable over
 * a fake data plane, and a FramePath whose classifier passes only frames marked 0xAA at offset 14.
 * Each test first sets a mode and then feeds frames through Out or In. It pops any queued
 * PacketBuffers and gives them back to the pool, so the count of free normal buffers matches what
 * is still queued.
 */
#include "driver/core/FramePath.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "FakeDataPlane.h"
#include "driver/core/AdapterTable.h"
#include "driver/core/PacketFields.h"
#include "driver/core/PacketPool.h"
#include "driver/core/Verdicts.h"
#include "platform/Event.h"
#include "wire/CaptureStamp.h"

using namespace std::chrono_literals;

namespace {

using driver::FrameAction;
using driver::Verdict;
using drivertest::kBroadcast;
using drivertest::kForeignAddress;
using drivertest::kOwnAddress;
using drivertest::MakeFrame;

// Passes frames whose first payload byte (offset 14) is 0xAA, matches nothing else.
class PassMarked final : public driver::StaticClassifier {
 public:
  driver::Classification Classify(wire::AdapterHandle, const driver::FrameRef& frame) noexcept override {
    if (frame.Bytes.size() > 14 && frame.Bytes[14] == 0xAA) return {driver::FilterAction::Pass, 3};
    return {};
  }
};

// Each test gets a fresh pool, table and adapter, so modes, queue contents and buffer counts never
// carry over between tests.
class FramePathTest : public ::testing::Test {
 protected:
  // The pool size is a parameter so FullPoolTest can build a larger pool; 256 is enough for tests
  // that queue only a few frames.
  explicit FramePathTest(std::size_t poolSize = 256) : pool_(poolSize) {
    driver::AdapterInfo info;
    info.Name = "eth0";
    info.Address = kOwnAddress;
    adapter_ = table_.Attach(info);
    // Restart gives the adapter an MTU of 1500, which makes 1514 bytes the largest frame the path
    // takes. StoppedAdapterTakesNoFrames shows a paused adapter consumes frames without queuing
    // them.
    table_.Restart(adapter_->Handle(), 1500);
  }

  // ASSERT inside a void helper only ends this helper, not the calling test, so a refused mode
  // still lets the test run on.
  void SetMode(std::uint32_t mode) { ASSERT_TRUE(adapter_->SetMode(mode)); }
  driver::FrameOutcome Out(const std::vector<std::uint8_t>& frame, std::uint32_t dot1q = 0) {
    return path_.ProcessOutgoing(*adapter_, frame, dot1q);
  }
  driver::FrameOutcome In(const std::vector<std::uint8_t>& frame, bool loopback = false) {
    return path_.ProcessIncoming(*adapter_, frame, 0, loopback);
  }
  // Queued and ExpectPoolBalanced read the adapter's queue at call time, so tests must pop and
  // give back buffers before checking balance.
  std::uint32_t Queued() const { return adapter_->Queue().Length(); }
  // Every buffer not queued is back in the pool.
  void ExpectPoolBalanced() const { EXPECT_EQ(pool_.NormalFree(), pool_.Size() - Queued()); }

  // The declaration order matters: pool_ and plane_ must be built before table_ and path_, which
  // take them in their initialisers.
  driver::PacketPool pool_;
  drivertest::FakeDataPlane plane_;
  driver::AdapterTable table_{driver::Parameters{}, pool_, plane_};
  PassMarked filters_;
  // path_ uses the same pool as table_, so buffers taken for queued frames come out of the pool
  // the tests count.
  driver::FramePath path_{pool_, filters_};
  std::shared_ptr<driver::AdapterContext> adapter_;
};

TEST_F(FramePathTest, ModeZeroLeavesEveryFrameAlone) {
  // Mode 0 lets even a 1600-byte frame through untouched. The size limit checked in
  // OversizeFramesAreRefusedWhole applies only once a mode takes frames.
  for (const auto& frame : {MakeFrame(60, kForeignAddress), MakeFrame(1600, kForeignAddress)}) {
    const auto out = Out(frame);
    const auto in = In(frame);
    EXPECT_EQ(out.Action, FrameAction::Pass);
    EXPECT_EQ(in.Action, FrameAction::Pass);
    EXPECT_FALSE(out.Queued || in.Queued);
  }
  // No buffer is taken in mode 0, not even briefly, so the whole pool is still free.
  EXPECT_EQ(Queued(), 0u);
  EXPECT_EQ(pool_.NormalFree(), pool_.Size());
}

TEST_F(FramePathTest, RedirectTakesFramesOutAndQueuesThem) {
  SetMode(driver::MODE_SEND_REDIRECT | driver::MODE_RECV_REDIRECT);
  platform::Event packets;
  // The descriptor is duplicated so the EventHandle owns its own copy, while `packets` keeps the
  // original for the wait below.
  adapter_->Queue().SetPacketEvent(
      std::make_shared<driver::EventHandle>(platform::FileDescriptor(::fcntl(packets.fd(), F_DUPFD_CLOEXEC, 0))));

  const auto sent = MakeFrame(60, kForeignAddress, 1);
  const auto received = MakeFrame(1514, kOwnAddress, 2);
  const auto out = Out(sent, 0x2A);
  // A zero-millisecond WaitAny returning index 0 shows the event was already signalled by the
  // outgoing frame's queuing, before any incoming frame.
  EXPECT_EQ(platform::WaitAny({&packets}, 0ms), 0) << "delivery signals the packet event";
  const auto in = In(received);
  for (const auto& outcome : {out, in}) {
    EXPECT_EQ(outcome.Action, FrameAction::Consume);
    EXPECT_EQ(outcome.Decision, Verdict::Redirect);
    EXPECT_TRUE(outcome.Queued);
  }
  ASSERT_EQ(Queued(), 2u);

  // The queue is read in arrival order: the outgoing frame sent first comes out first, carrying
  // the dot1q tag 0x2A that Out was given, and then the received frame with tag 0.
  const struct {
    std::uint32_t direction, dot1q;
    const std::vector<std::uint8_t>& frame;
  } expected[] = {{wire::PACKET_FLAG_ON_SEND, 0x2A, sent}, {wire::PACKET_FLAG_ON_RECEIVE, 0, received}};
  for (const auto& e : expected) {
    wire::PacketBuffer* packet = adapter_->Queue().PopFront();
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(drivertest::Copy(packet->Direction), e.direction);
    EXPECT_EQ(drivertest::Copy(packet->Dot1q), e.dot1q);
    EXPECT_EQ(drivertest::Copy(packet->Length), e.frame.size());
    // Neither frame carries the 0xAA marker, so the classifier matches nothing and no static
    // filter index is recorded.
    EXPECT_EQ(drivertest::Copy(packet->StaticFilterIndex), -1);
    EXPECT_EQ(driver::VerdictField(*packet), 3u);
    EXPECT_EQ(driver::ReserveField(*packet), 0u);
    EXPECT_EQ(std::memcmp(packet->Frame, e.frame.data(), e.frame.size()), 0);
    // Each popped buffer must go back by hand; the queue no longer owns it after PopFront.
    pool_.GiveBack(packet);
  }
  ExpectPoolBalanced();
}

TEST_F(FramePathTest, AQueuedCopyCarriesItsCaptureTimeAndOnlyItsOwn) {
  SetMode(driver::MODE_SEND_REDIRECT | driver::MODE_RECV_REDIRECT);
  // The capture times are arbitrary nanosecond values; the later incoming stamp of +7 tells the
  // two copies apart.
  constexpr std::uint64_t kCaptured = 5'000'000'123;
  EXPECT_TRUE(path_.ProcessOutgoing(*adapter_, MakeFrame(60, kForeignAddress, 1), 0, kCaptured).Queued);
  EXPECT_TRUE(path_.ProcessIncoming(*adapter_, MakeFrame(60, kOwnAddress, 2), 0, false, kCaptured + 7).Queued);
  wire::PacketBuffer* out = adapter_->Queue().PopFront();
  wire::PacketBuffer* in = adapter_->Queue().PopFront();
  ASSERT_NE(out, nullptr);
  ASSERT_NE(in, nullptr);
  // CaptureStamp is asked with a "now" 1000 after capture, and each buffer returns exactly the
  // time its own frame was given.
  EXPECT_EQ(wire::CaptureStamp(*out, kCaptured + 1000), kCaptured);
  EXPECT_EQ(wire::CaptureStamp(*in, kCaptured + 1000), kCaptured + 7);
  EXPECT_EQ(driver::VerdictField(*out), 3u);
  pool_.GiveBack(out);
  pool_.GiveBack(in);

  // Buffers come back for frames of unknown capture time: no earlier stamp survives in them.
  for (std::size_t i = 0; i < pool_.Size(); ++i) {
    // Out without a capture time runs Size() times, reusing pool buffers, including the two that
    // carried stamps above; none may report an old stamp.
    ASSERT_TRUE(Out(MakeFrame(60, kForeignAddress, 3)).Queued);
    wire::PacketBuffer* packet = adapter_->Queue().PopFront();
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(wire::CaptureStamp(*packet, kCaptured + 1000), std::nullopt);
    pool_.GiveBack(packet);
  }
  ExpectPoolBalanced();
}

// A frame the filters pass is not redirected even in redirect mode. It goes on as Pass and any
// buffer used for it returns to the pool.
TEST_F(FramePathTest, FilterPassUnderRedirectLetsTheFrameGoOn) {
  SetMode(driver::MODE_RECV_REDIRECT);
  auto frame = MakeFrame(60, kOwnAddress);
  frame[14] = 0xAA;
  const auto outcome = In(frame);
  EXPECT_EQ(outcome.Action, FrameAction::Pass);
  EXPECT_EQ(outcome.Decision, Verdict::Pass);
  EXPECT_FALSE(outcome.Queued);
  ExpectPoolBalanced();
}

struct ListenCase {
  std::uint32_t mode;
  bool outgoing;
  bool queued;
};

// Each listen mode copies frames of only its own direction and always lets the frame itself pass.
// A frame going the other way is neither queued nor held.
TEST_F(FramePathTest, ListenModesPassTheFrameAndQueueACopy) {
  const ListenCase cases[] = {
      {driver::MODE_SEND_LISTEN, true, true},
      {driver::MODE_SEND_LISTEN, false, false},
      {driver::MODE_RECV_LISTEN, false, true},
      {driver::MODE_RECV_LISTEN, true, false},
  };
  for (const ListenCase& c : cases) {
    SetMode(c.mode);
    // Flushing clears the previous case's copy, so the expected queue length of 0 or 1 refers to
    // this case alone.
    adapter_->Queue().Flush();
    const auto frame = MakeFrame(100, kOwnAddress);
    const auto outcome = c.outgoing ? Out(frame) : In(frame);
    EXPECT_EQ(outcome.Action, FrameAction::Pass) << c.mode << c.outgoing;
    EXPECT_EQ(outcome.Queued, c.queued) << c.mode << c.outgoing;
    EXPECT_EQ(Queued(), c.queued ? 1u : 0u);
    ExpectPoolBalanced();
  }
}

// Only unicast frames addressed to another station are consumed as RedirectForeign. Frames to the
// adapter's own address and broadcasts pass on.
TEST_F(FramePathTest, ForeignModeTakesOnlyUnicastForOthers) {
  SetMode(driver::MODE_RECV_FOREIGN);
  const struct {
    driver::MacAddress destination;
    FrameAction action;
    Verdict decision;
  } cases[] = {
      {kForeignAddress, FrameAction::Consume, Verdict::RedirectForeign},
      {kOwnAddress, FrameAction::Pass, Verdict::Pass},
      {kBroadcast, FrameAction::Pass, Verdict::Pass},
  };
  for (const auto& c : cases) {
    const auto outcome = In(MakeFrame(60, c.destination));
    EXPECT_EQ(outcome.Action, c.action);
    EXPECT_EQ(outcome.Decision, c.decision);
  }
  // Of the three cases only the foreign unicast frame left a copy in the queue.
  EXPECT_EQ(Queued(), 1u);
  // The adapter's current address decides, not the one it attached with.
  adapter_->SetAddress(kForeignAddress);
  // After SetAddress the former foreign address is the adapter's own, so the roles of the two
  // addresses swap.
  EXPECT_EQ(In(MakeFrame(60, kForeignAddress)).Action, FrameAction::Pass);
  EXPECT_EQ(In(MakeFrame(60, kOwnAddress)).Action, FrameAction::Consume);
}

// 1515 bytes is one more than MTU 1500 plus the 14-byte header. Such a frame is consumed in both
// directions without a copy, even though listen modes pass everything else.
TEST_F(FramePathTest, OversizeFramesAreRefusedWhole) {
  SetMode(driver::MODE_SEND_LISTEN | driver::MODE_RECV_LISTEN);
  for (const bool outgoing : {true, false}) {
    const auto frame = MakeFrame(1515, kOwnAddress);
    const auto outcome = outgoing ? Out(frame) : In(frame);
    EXPECT_EQ(outcome.Action, FrameAction::Consume);
    EXPECT_FALSE(outcome.Queued);
  }
  EXPECT_EQ(Queued(), 0u);
  // The refused frames never took a buffer, so the whole pool is still free.
  EXPECT_EQ(pool_.NormalFree(), pool_.Size());
}

// The adapter keeps its mode while paused, but Pause makes it consume frames without queuing or
// touching the pool.
TEST_F(FramePathTest, StoppedAdapterTakesNoFrames) {
  SetMode(driver::MODE_SEND_LISTEN);
  table_.Pause(adapter_->Handle());
  const auto outcome = Out(MakeFrame(60, kForeignAddress));
  EXPECT_EQ(outcome.Action, FrameAction::Consume);
  EXPECT_FALSE(outcome.Queued);
  EXPECT_EQ(pool_.NormalFree(), pool_.Size());
}

// Each case shows how a looped-back frame is handled under one mode. Without RECV_LOOPBACK it is
// ignored; with it, it is redirected or listened to. Adding LOOPBACK_FILTER still consumes a
// looped-back frame to the own address but queues no copy, while a broadcast is still queued.
TEST_F(FramePathTest, LoopedBackFramesFollowTheLoopbackFlags) {
  const struct {
    std::uint32_t mode;
    driver::MacAddress destination;
    FrameAction action;
    bool queued;
  } cases[] = {
      {driver::MODE_RECV_REDIRECT, kOwnAddress, FrameAction::Pass, false},  // left alone
      {driver::MODE_RECV_REDIRECT | driver::MODE_RECV_LOOPBACK, kOwnAddress, FrameAction::Consume, true},
      {driver::MODE_RECV_REDIRECT | driver::MODE_RECV_LOOPBACK | driver::MODE_LOOPBACK_FILTER, kOwnAddress,
       FrameAction::Consume, false},
      {driver::MODE_RECV_REDIRECT | driver::MODE_RECV_LOOPBACK | driver::MODE_LOOPBACK_FILTER, kBroadcast,
       FrameAction::Consume, true},
      {driver::MODE_RECV_LISTEN | driver::MODE_RECV_LOOPBACK | driver::MODE_LOOPBACK_FILTER, kBroadcast,
       FrameAction::Pass, true},
  };
  for (const auto& c : cases) {
    SetMode(c.mode);
    adapter_->Queue().Flush();
    // The second argument marks the frame as looped back.
    const auto outcome = In(MakeFrame(60, c.destination), true);
    EXPECT_EQ(outcome.Action, c.action) << c.mode;
    EXPECT_EQ(outcome.Queued, c.queued) << c.mode;
    // The expression below expects a frame that was not looped back to be queued whenever the mode
    // redirects, and in listen mode only when the looped-back copy was queued too.
    EXPECT_EQ(Queued(), c.queued ? 1u : 0u);
    // The same frame not looped back is processed as usual.
    EXPECT_EQ(In(MakeFrame(60, c.destination)).Queued, (c.mode & driver::MODE_RECV_REDIRECT) || c.queued);
  }
}

class FullPoolTest : public FramePathTest {
 protected:
  // 2048 buffers let the tests fill the pool far enough to reach the point where redirected frames
  // stop being queued.
  FullPoolTest() : FramePathTest(2048) {}
};

// With 2048 buffers the test expects 1845 redirected frames to be queued. The 1846th finds only
// the reserve left and is lost, while frames the filters pass keep going.
TEST_F(FullPoolTest, RedirectStopsAtNineTenthsWhilePassingFramesStillPass) {
  SetMode(driver::MODE_SEND_REDIRECT);
  const auto frame = MakeFrame(60, kForeignAddress);
  // The loop stops at the first frame not queued, and the index in the message shows how early the
  // limit came.
  for (int i = 0; i < 1844; ++i) ASSERT_TRUE(Out(frame).Queued) << i;

  // 1844 queued: one more still gets a normal buffer.
  EXPECT_TRUE(Out(frame).Queued);
  // This count is the limit: redirected frames stop being queued once 1845 are held.
  ASSERT_EQ(Queued(), 1845u);

  // 1845 queued: a redirected frame finds only the reserve and is lost...
  const auto lost = Out(frame);
  // A lost redirected frame is still consumed, not passed, so it does not reach the stack it was
  // redirected from.
  EXPECT_EQ(lost.Action, FrameAction::Consume);
  EXPECT_EQ(lost.Decision, Verdict::Redirect);
  EXPECT_FALSE(lost.Queued);
  // ...while a frame the filters pass still passes.
  auto passing = MakeFrame(60, kForeignAddress);
  // The 0xAA marker makes PassMarked return Pass for this frame, which lets it go on even with the
  // normal buffers used up.
  passing[14] = 0xAA;
  const auto passed = Out(passing);
  EXPECT_EQ(passed.Action, FrameAction::Pass);
  EXPECT_EQ(Queued(), 1845u);
  // The passing frame used a buffer only while it was processed and gave it back, so the balance
  // still holds at 1845 queued.
  ExpectPoolBalanced();

  // Reading one frame makes room for one more.
  pool_.GiveBack(adapter_->Queue().PopFront());
  // Giving one buffer back lowers the queue to 1844, below the limit, so the next redirected frame
  // is queued again.
  EXPECT_TRUE(Out(frame).Queued);
}

// Even a frame the filters pass needs a buffer while it is processed. With normal and reserve
// buffers all taken, it is consumed instead of passed.
TEST_F(FullPoolTest, AnEmptyPoolRefusesEvenPassingFrames) {
  SetMode(driver::MODE_SEND_REDIRECT);
  std::vector<wire::PacketBuffer*> held;
  while (wire::PacketBuffer* packet = pool_.TakeReserve()) held.push_back(packet);
  // Draining with TakeReserve is expected to leave nothing for the path, including the reserve.
  auto passing = MakeFrame(60, kForeignAddress);
  passing[14] = 0xAA;
  EXPECT_EQ(Out(passing).Action, FrameAction::Consume);
  // With the held buffers back in the pool, the same frame passes again.
  for (auto* packet : held) pool_.GiveBack(packet);
  EXPECT_EQ(Out(passing).Action, FrameAction::Pass);
}

}  // namespace
