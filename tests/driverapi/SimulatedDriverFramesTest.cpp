/*
 * Tests the frame side of SimulatedDriver. Arrive feeds in a frame as if from the network or the
 * stack; depending on the adapter mode, it is either queued for ReadPackets, which copies queued
 * frames into a caller's batch of buffers, or recorded as passed normally. SendPacketsToAdapter
 * and SendPacketsToMstcp take frames back from a batch and record them with the driver clock's
 * time, and WaitForSent lets a test block until enough frames have been sent. Events registered
 * with SetPacketEvent are set when a frame is queued, and several tests run producer or sender
 * threads against a reader, while FailCalls, SetReadLimit and ReturnEmptySuccess shape the
 * results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "driverapi/SimulatedDriver.h"
#include "platform/Clock.h"
#include "platform/Event.h"

using namespace std::chrono_literals;

namespace {

using driverapi::AdapterHandle;
using driverapi::AdapterMode;
using driverapi::PACKET_FLAG_ON_RECEIVE;
using driverapi::PACKET_FLAG_ON_SEND;
using driverapi::PacketBatch;
using driverapi::PacketBuffer;
using driverapi::SimulatedDriver;
using Call = SimulatedDriver::Call;

// The records are packed, so a field may sit misaligned; GoogleTest binds its operands by
// reference, so compare copies.
template <typename T>
T Copy(T value) {
  return value;
}

// A frame whose bytes say where they came from: tag, tag+1, ...
std::vector<std::uint8_t> Frame(std::size_t length, std::uint8_t tag) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(tag + i);
  return bytes;
}

// 64 buffers and the batch pointing at them, as the engine holds them.
struct Batch {
  // Every slot of the batch points at its own buffer, while count sets PacketCount, which may
  // differ from the 64 slots so tests can probe the driver's limits.
  explicit Batch(AdapterHandle adapter, std::uint32_t count = driverapi::kBatchSlots) {
    batch.Adapter = adapter;
    batch.PacketCount = count;
    for (int i = 0; i < driverapi::kBatchSlots; ++i) batch.Packets[i] = &buffers[static_cast<std::size_t>(i)];
  }
  // Fills one buffer directly, so callers may load slots beyond PacketCount or overwrite Length
  // afterwards.
  void Put(std::size_t slot, std::uint32_t direction, const std::vector<std::uint8_t>& bytes,
           std::uint32_t flags = 0, std::uint32_t dot1q = 0) {
    PacketBuffer& p = buffers[slot];
    p.Direction = direction;
    p.Length = static_cast<std::uint32_t>(bytes.size());
    p.Flags = flags;
    p.Dot1q = dot1q;
    // Callers must keep bytes within the size of Frame.
    std::memcpy(p.Frame, bytes.data(), bytes.size());
  }
  std::uint32_t Done() const { return batch.PacketsDone; }
  // Returns only the first Length bytes, the frame as the driver reported it.
  std::vector<std::uint8_t> Bytes(std::size_t slot) const {
    const PacketBuffer& p = buffers[slot];
    return std::vector<std::uint8_t>(p.Frame, p.Frame + p.Length);
  }

  // The buffers live in a vector, so their addresses stay fixed while the Batch exists and the
  // pointers in batch remain valid; copying a Batch would leave the copy's pointers on the
  // original's buffers.
  std::vector<PacketBuffer> buffers = std::vector<PacketBuffer>(driverapi::kBatchSlots);
  PacketBatch batch{};
};

// The default mode 3 redirects both directions, as the first test's table shows. The helper uses
// EXPECT rather than ASSERT because a function that returns a value cannot use ASSERT.
AdapterHandle RedirectedAdapter(SimulatedDriver& driver, std::uint32_t mode = 3) {
  const AdapterHandle h = driver.AddAdapter({.Name = "eth0"});
  EXPECT_TRUE(driver.SetAdapterMode(AdapterMode{h, mode}));
  return h;
}

TEST(SimulatedDriverFrames, ModeDecidesWhichDirectionIsRedirected) {
  struct Case {
    std::uint32_t mode;
    std::uint32_t direction;
    bool redirected;
  };
  // Mode 1 redirects only sends, mode 2 only receives, mode 3 both and mode 0 neither.
  const Case cases[] = {
      {0, PACKET_FLAG_ON_SEND, false}, {0, PACKET_FLAG_ON_RECEIVE, false},
      {1, PACKET_FLAG_ON_SEND, true},  {1, PACKET_FLAG_ON_RECEIVE, false},
      {2, PACKET_FLAG_ON_SEND, false}, {2, PACKET_FLAG_ON_RECEIVE, true},
      {3, PACKET_FLAG_ON_SEND, true},  {3, PACKET_FLAG_ON_RECEIVE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " direction " << c.direction);
    platform::ManualClock clock;
    // The clock is moved off zero so the recorded Time shows it came from this clock.
    clock.Advance(7s);
    SimulatedDriver driver(clock);
    const AdapterHandle h = RedirectedAdapter(driver, c.mode);
    const auto frame = Frame(60, 0x10);
    // Arrive answers true only when the frame is queued. A frame that is not redirected is passed
    // on and recorded with its adapter, direction, Dot1q value, bytes and time.
    EXPECT_EQ(driver.Arrive(h, c.direction, frame, 0x2005), c.redirected);
    EXPECT_EQ(driver.Queued(h), c.redirected ? 1u : 0u);
    const auto passed = driver.PassedNormally();
    ASSERT_EQ(passed.size(), c.redirected ? 0u : 1u);
    if (!c.redirected) {
      EXPECT_EQ(passed[0].Adapter, h);
      EXPECT_EQ(passed[0].Direction, c.direction);
      EXPECT_EQ(passed[0].Dot1q, 0x2005u);
      EXPECT_EQ(passed[0].Bytes, frame);
      EXPECT_EQ(passed[0].Time, clock.Now());
    }
  }
}

TEST(SimulatedDriverFrames, RefusedArrivalsAreNeitherQueuedNorPassed) {
  struct Case {
    const char* name;
    bool knownAdapter;
    std::uint32_t direction;
    std::size_t length;
  };
  // Each case breaks one rule: a handle one past the only adapter's, a direction value of 0 or 3,
  // or a frame one byte over 1514.
  const Case cases[] = {
      {"unknown adapter", false, PACKET_FLAG_ON_RECEIVE, 60},
      {"direction 0", true, 0, 60},
      {"direction 3", true, 3, 60},
      {"longer than 1514", true, PACKET_FLAG_ON_RECEIVE, 1515},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedDriver driver;
    const AdapterHandle h = RedirectedAdapter(driver);
    EXPECT_FALSE(driver.Arrive(c.knownAdapter ? h : h + 1, c.direction, Frame(c.length, 0)));
    EXPECT_EQ(driver.Queued(h), 0u);
    EXPECT_TRUE(driver.PassedNormally().empty());
  }
  SimulatedDriver driver;
  const AdapterHandle h = RedirectedAdapter(driver);
  // A frame of exactly kMaxFrameSize bytes is still accepted.
  EXPECT_TRUE(driver.Arrive(h, PACKET_FLAG_ON_RECEIVE, Frame(driverapi::kMaxFrameSize, 0)));
}

TEST(SimulatedDriverFrames, ReadPacketsFillsBuffersInArrivalOrder) {
  SimulatedDriver driver;
  const AdapterHandle h = RedirectedAdapter(driver);
  ASSERT_TRUE(driver.Arrive(h, PACKET_FLAG_ON_SEND, Frame(60, 1)));
  ASSERT_TRUE(driver.Arrive(h, PACKET_FLAG_ON_RECEIVE, Frame(1514, 2), 0x0064));
  ASSERT_TRUE(driver.Arrive(h, PACKET_FLAG_ON_RECEIVE, Frame(14, 3)));

  Batch b(h);
  // The 0xEE fill shows which bytes and slots the read leaves alone.
  for (auto& p : b.buffers) {
    std::memset(&p, 0xEE, sizeof p);
  }
  ASSERT_TRUE(driver.ReadPackets(b.batch));
  ASSERT_EQ(b.Done(), 3u);
  const std::uint32_t directions[] = {PACKET_FLAG_ON_SEND, PACKET_FLAG_ON_RECEIVE, PACKET_FLAG_ON_RECEIVE};
  const std::size_t lengths[] = {60, 1514, 14};
  const std::uint32_t dot1q[] = {0, 0x0064, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    const PacketBuffer& p = b.buffers[i];
    EXPECT_EQ(Copy(p.Direction), directions[i]);
    EXPECT_EQ(Copy(p.Length), lengths[i]);
    EXPECT_EQ(Copy(p.Flags), 0u);
    EXPECT_EQ(Copy(p.Dot1q), dot1q[i]);
    // The driver sets StaticFilterIndex to -1 and Flags to 0 on each frame it hands out here.
    EXPECT_EQ(Copy(p.StaticFilterIndex), -1);
    EXPECT_EQ(b.Bytes(i), Frame(lengths[i], static_cast<std::uint8_t>(i + 1)));
    // The driver copies only Length bytes, so the byte just past a shorter frame keeps its fill.
    if (lengths[i] < driverapi::kMaxFrameSize) {
      EXPECT_EQ(p.Frame[lengths[i]], 0xEE) << "bytes past Length kept";
    }
  }
  EXPECT_EQ(Copy(b.buffers[3].Direction), 0xEEEEEEEEu) << "unused slot untouched";
  EXPECT_EQ(driver.Queued(h), 0u);

  // A read with nothing queued returns false and resets PacketsDone to 0, even from a stale 99.
  b.batch.PacketsDone = 99;
  EXPECT_FALSE(driver.ReadPackets(b.batch));
  EXPECT_EQ(b.Done(), 0u);
}

TEST(SimulatedDriverFrames, ReadPacketsTakesAtMostTheSlotsTheCountAndTheLimit) {
  struct Case {
    const char* name;
    int queued;
    std::uint32_t packetCount;
    int readLimit;
    std::vector<std::uint32_t> reads;  // PacketsDone of each successful read, in order
  };
  // A read takes the smallest of three bounds: the 64 slots, PacketCount and a nonzero read limit.
  // For example, 10 queued frames under a limit of 3 come out as 3, 3, 3 and 1, and a count of 2
  // under a limit of 5 gives five reads of 2.
  const std::vector<Case> cases = {
      {"more than one batch", 70, 64, 0, {64, 6}},
      {"count above the slots", 70, 200, 0, {64, 6}},
      {"smaller count", 10, 4, 0, {4, 4, 2}},
      {"read limit", 10, 64, 3, {3, 3, 3, 1}},
      {"read limit above count", 10, 2, 5, {2, 2, 2, 2, 2}},
      {"nothing queued", 0, 64, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedDriver driver;
    const AdapterHandle h = RedirectedAdapter(driver);
    driver.SetReadLimit(c.readLimit);
    for (int i = 0; i < c.queued; ++i)
      ASSERT_TRUE(driver.Arrive(h, PACKET_FLAG_ON_RECEIVE, Frame(20, static_cast<std::uint8_t>(i))));
    Batch b(h, c.packetCount);
    int next = 0;
    for (std::uint32_t expected : c.reads) {
      ASSERT_TRUE(driver.ReadPackets(b.batch));
      ASSERT_EQ(b.Done(), expected);
      // next keeps running across reads, so frames must come out in arrival order with none
      // repeated or skipped.
      for (std::uint32_t i = 0; i < expected; ++i, ++next)
        ASSERT_EQ(b.buffers[i].Frame[0], static_cast<std::uint8_t>(next));
    }
    EXPECT_FALSE(driver.ReadPackets(b.batch));
    EXPECT_EQ(b.Done(), 0u);
  }
}

TEST(SimulatedDriverFrames, ReadLimitZeroLiftsTheCap) {
  SimulatedDriver driver;
  const AdapterHandle h = RedirectedAdapter(driver);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(driver.Arrive(h, PACKET_FLAG_ON_SEND, Frame(20, 0)));
  Batch b(h);
  // The limit applies from the next call after it is set; setting it to 0 removes the cap, and the
  // remaining 8 frames come out together.
  driver.SetReadLimit(2);
  ASSERT_TRUE(driver.ReadPackets(b.batch));
  EXPECT_EQ(b.Done(), 2u);
  driver.SetReadLimit(0);
  ASSERT_TRUE(driver.ReadPackets(b.batch));
  EXPECT_EQ(b.Done(), 8u);
}

TEST(SimulatedDriverFrames, EmptySuccessAnswersTrueWithNothingThenResumes) {
  SimulatedDriver driver;
  const AdapterHandle h = RedirectedAdapter(driver);
  ASSERT_TRUE(driver.Arrive(h, PACKET_FLAG_ON_RECEIVE, Frame(20, 5)));
  // The next two reads answer true with PacketsDone 0 and leave the queue alone; the third reads
  // normally.
  driver.ReturnEmptySuccess(2);
  Batch b(h);
  for (int i = 0; i < 2; ++i) {
    b.batch.PacketsDone = 99;
    ASSERT_TRUE(driver.ReadPackets(b.batch));
    EXPECT_EQ(b.Done(), 0u);
    EXPECT_EQ(driver.Queued(h), 1u);
  }
  ASSERT_TRUE(driver.ReadPackets(b.batch));
  EXPECT_EQ(b.Done(), 1u);
  EXPECT_EQ(b.buffers[0].Frame[0], 5);
  EXPECT_FALSE(driver.ReadPackets(b.batch));

  driver.ReturnEmptySuccess(1);
  // The empty success is used even when the queue is empty, where a normal read would fail.
  EXPECT_TRUE(driver.ReadPackets(b.batch)) << "also with nothing queued";
  EXPECT_FALSE(driver.ReadPackets(b.batch));
}

TEST(SimulatedDriverFrames, ReadPacketsFailsForUnknownAdapterAndMissingBuffer) {
  SimulatedDriver driver;
  const AdapterHandle h = RedirectedAdapter(driver);
  ASSERT_TRUE(driver.Arrive(h, PACKET_FLAG_ON_RECEIVE, Frame(20, 0)));
  ASSERT_TRUE(driver.Arrive(h, PACKET_FLAG_ON_RECEIVE, Frame(20, 1)));

  // A batch for an unknown handle fails and still clears PacketsDone.
  Batch unknown(h + 1);
  unknown.batch.PacketsDone = 99;
  EXPECT_FALSE(driver.ReadPackets(unknown.batch));
  EXPECT_EQ(unknown.Done(), 0u);

  Batch holed(h);
  // With slot 1 null, the second queued frame has no buffer to go to; the read fails without
  // taking even the first frame.
  holed.batch.Packets[1] = nullptr;
  EXPECT_FALSE(driver.ReadPackets(holed.batch));
  EXPECT_EQ(driver.Queued(h), 2u) << "nothing taken";

  // A removed adapter's handle fails like any unknown one.
  driver.RemoveAdapter(h);
  Batch removed(h);
  EXPECT_FALSE(driver.ReadPackets(removed.batch));
}

TEST(SimulatedDriverFrames, EventIsSetOnRedirectedArrivalOnly) {
  SimulatedDriver driver;
  // Only receives are redirected, so the send arrival below is passed on rather than queued.
  const AdapterHandle h = RedirectedAdapter(driver, driverapi::MODE_RECV_REDIRECT);
  platform::Event event;
  ASSERT_TRUE(driver.SetPacketEvent(h, &event));
  EXPECT_TRUE(driver.HasPacketEvent(h));
  // With a 0ms timeout, WaitAny acts as a poll here: 0 means the event is set and kWaitTimeout
  // means it is not.
  EXPECT_EQ(platform::WaitAny({&event}, 0ms), platform::kWaitTimeout) << "nothing queued yet";

  EXPECT_FALSE(driver.Arrive(h, PACKET_FLAG_ON_SEND, Frame(20, 0)));
  EXPECT_EQ(platform::WaitAny({&event}, 0ms), platform::kWaitTimeout) << "passed frames do not signal";

  EXPECT_TRUE(driver.Arrive(h, PACKET_FLAG_ON_RECEIVE, Frame(20, 0)));
  EXPECT_EQ(platform::WaitAny({&event}, 0ms), 0);

  // After the event is unregistered, redirected frames are still queued, but nothing is signalled.
  ASSERT_TRUE(driver.SetPacketEvent(h, nullptr));
  EXPECT_FALSE(driver.HasPacketEvent(h));
  EXPECT_TRUE(driver.Arrive(h, PACKET_FLAG_ON_RECEIVE, Frame(20, 0)));
  EXPECT_EQ(platform::WaitAny({&event}, 0ms), platform::kWaitTimeout) << "unregistered";
}

TEST(SimulatedDriverFrames, RegisteringAnEventWithFramesQueuedSetsIt) {
  SimulatedDriver driver;
  const AdapterHandle h = RedirectedAdapter(driver);
  platform::Event empty;
  ASSERT_TRUE(driver.SetPacketEvent(h, &empty));
  EXPECT_EQ(platform::WaitAny({&empty}, 0ms), platform::kWaitTimeout);

  ASSERT_TRUE(driver.SetPacketEvent(h, nullptr));
  ASSERT_TRUE(driver.Arrive(h, PACKET_FLAG_ON_SEND, Frame(20, 0)));
  platform::Event late;
  // Registering while a frame waits sets the event at once, so a reader still wakes for frames
  // that arrived before it registered.
  ASSERT_TRUE(driver.SetPacketEvent(h, &late));
  EXPECT_EQ(platform::WaitAny({&late}, 0ms), 0);
}

TEST(SimulatedDriverFrames, ReaderOnAnotherThreadGetsEveryFrameInOrder) {
  SimulatedDriver driver;
  const AdapterHandle h = RedirectedAdapter(driver);
  platform::Event event;
  ASSERT_TRUE(driver.SetPacketEvent(h, &event));
  // The limit of 7 forces the reader to drain in many small reads, and each wake loops until
  // ReadPackets returns false.
  driver.SetReadLimit(7);
  constexpr int kFrames = 500;

  std::thread producer([&] {
    for (int i = 0; i < kFrames; ++i)
      driver.Arrive(h, PACKET_FLAG_ON_RECEIVE, Frame(20, static_cast<std::uint8_t>(i)));
  });
  std::vector<std::uint8_t> seen;
  Batch b(h);
  // The wake count caps the loop at twice the frame count and the 10s timeout breaks it, so a lost
  // signal fails the size check instead of hanging.
  for (int wakes = 0; wakes < kFrames * 2 && seen.size() < kFrames; ++wakes) {
    if (platform::WaitAny({&event}, 10s) != 0) break;
    while (driver.ReadPackets(b.batch))
      for (std::uint32_t i = 0; i < b.batch.PacketsDone; ++i) seen.push_back(b.buffers[i].Frame[0]);
  }
  producer.join();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i)
    ASSERT_EQ(seen[static_cast<std::size_t>(i)], static_cast<std::uint8_t>(i));
}

TEST(SimulatedDriverFrames, SendsRecordTheFirstPacketCountFramesAndEachCall) {
  platform::ManualClock clock;
  SimulatedDriver driver(clock);
  const AdapterHandle h = RedirectedAdapter(driver);
  driver.ClearCalls();

  // PacketCount is 2 while three slots are filled, so only the first two may be sent.
  Batch out(h, 2);
  out.Put(0, PACKET_FLAG_ON_SEND, Frame(60, 1), driverapi::PACKET_FLAG_BRIDGED, 0x0064);
  out.Put(1, PACKET_FLAG_ON_SEND, Frame(1514, 2));
  out.Put(2, PACKET_FLAG_ON_SEND, Frame(60, 3));  // beyond PacketCount
  clock.Advance(5ms);
  ASSERT_TRUE(driver.SendPacketsToAdapter(out.batch));

  Batch up(h, 1);
  up.Put(0, PACKET_FLAG_ON_RECEIVE, Frame(42, 9));
  clock.Advance(1ms);
  ASSERT_TRUE(driver.SendPacketsToMstcp(up.batch));

  const auto toAdapter = driver.SentToAdapter();
  ASSERT_EQ(toAdapter.size(), 2u);
  EXPECT_EQ(toAdapter[0].Adapter, h);
  EXPECT_EQ(toAdapter[0].Direction, PACKET_FLAG_ON_SEND);
  EXPECT_EQ(toAdapter[0].Flags, driverapi::PACKET_FLAG_BRIDGED);
  EXPECT_EQ(toAdapter[0].Dot1q, 0x0064u);
  EXPECT_EQ(toAdapter[0].Bytes, Frame(60, 1));
  // Time comes from the ManualClock, which stood 5ms past its start at this call.
  EXPECT_EQ(toAdapter[0].Time, platform::Clock::Monotonic::time_point(5ms));
  EXPECT_EQ(toAdapter[1].Bytes, Frame(1514, 2));

  const auto toStack = driver.SentToStack();
  ASSERT_EQ(toStack.size(), 1u);
  EXPECT_EQ(toStack[0].Direction, PACKET_FLAG_ON_RECEIVE);
  EXPECT_EQ(toStack[0].Bytes, Frame(42, 9));
  // The second send came 1ms later, at 6ms, which is the clock's current time.
  EXPECT_EQ(toStack[0].Time, clock.Now());

  const auto calls = driver.SendCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Adapter, h);
  EXPECT_EQ(calls[0].Count, 2);
  EXPECT_FALSE(calls[0].ToStack);
  EXPECT_EQ(calls[1].Count, 1);
  EXPECT_TRUE(calls[1].ToStack);
  // SentCount totals frames over both directions, 2 + 1, not calls.
  EXPECT_EQ(driver.SentCount(), 3u);
  // Calls() stays empty because successful sends add nothing to the log.
  EXPECT_TRUE(driver.Calls().empty()) << "successful sends are not logged";

  // ClearSent empties all three records and resets the count.
  driver.ClearSent();
  EXPECT_TRUE(driver.SentToAdapter().empty());
  EXPECT_TRUE(driver.SentToStack().empty());
  EXPECT_TRUE(driver.SendCalls().empty());
  EXPECT_EQ(driver.SentCount(), 0u);
}

TEST(SimulatedDriverFrames, InvalidSendsFailAndRecordNothing) {
  struct Case {
    const char* name;
    bool unknownAdapter;
    std::uint32_t packetCount;
    std::uint32_t length;
    bool hole;
  };
  // Each case breaks one rule: a handle one past the only adapter's, a count of 0, a count of 65
  // above the 64 slots, a 1515-byte Length in slot 1, or a null slot 1.
  const Case cases[] = {
      {"unknown adapter", true, 1, 60, false},       {"no frames", false, 0, 60, false},
      {"more than the slots", false, 65, 60, false}, {"frame too long", false, 2, 1515, false},
      {"missing buffer", false, 2, 60, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool toStack : {false, true}) {
      SimulatedDriver driver;
      const AdapterHandle h = RedirectedAdapter(driver);
      driver.ClearCalls();
      Batch b(c.unknownAdapter ? h + 1 : h, c.packetCount);
      b.Put(0, PACKET_FLAG_ON_SEND, Frame(60, 0));
      b.Put(1, PACKET_FLAG_ON_SEND, Frame(60, 0));
      // Slot 1 gets the case's Length after the copy, so only the "frame too long" case sets it
      // above the 60 bytes copied.
      b.buffers[1].Length = c.length;
      if (c.hole) b.batch.Packets[1] = nullptr;
      EXPECT_FALSE(toStack ? driver.SendPacketsToMstcp(b.batch) : driver.SendPacketsToAdapter(b.batch));
      EXPECT_TRUE(driver.SentToAdapter().empty());
      EXPECT_TRUE(driver.SentToStack().empty());
      EXPECT_TRUE(driver.SendCalls().empty());
      EXPECT_EQ(driver.SentCount(), 0u);
      const auto calls = driver.Calls();
      ASSERT_EQ(calls.size(), 1u);
      // A failed send adds exactly one entry, naming the adapter and the requested count.
      EXPECT_EQ(calls[0], std::string(toStack ? "SendPacketsToMstcp(" : "SendPacketsToAdapter(") +
                              std::to_string(b.batch.Adapter) + "," + std::to_string(c.packetCount) +
                              ") failed");
    }
  }
}

TEST(SimulatedDriverFrames, WaitForSentTimesOutWhenShort) {
  SimulatedDriver driver;
  const AdapterHandle h = RedirectedAdapter(driver);
  // The first argument is the number of frames sent to the adapter and the second those sent to
  // the stack; nothing has been sent yet, so this times out after 50ms.
  EXPECT_FALSE(driver.WaitForSent(1, 0, 50ms));
  Batch b(h, 1);
  b.Put(0, PACKET_FLAG_ON_SEND, Frame(60, 0));
  ASSERT_TRUE(driver.SendPacketsToAdapter(b.batch));
  // With 0ms the targets are checked once, and the one adapter frame already meets them.
  EXPECT_TRUE(driver.WaitForSent(1, 0, 0ms));
  EXPECT_FALSE(driver.WaitForSent(1, 1, 50ms)) << "the stack side is still short";
  // WaitForSentCount waits on the total over both directions, which is still 1 here.
  EXPECT_FALSE(driver.WaitForSentCount(2, 50ms));
}

TEST(SimulatedDriverFrames, WaitForSentWakesWhenAnotherThreadSends) {
  SimulatedDriver driver;
  const AdapterHandle h = RedirectedAdapter(driver);
  std::thread sender([&] {
    Batch b(h, 1);
    b.Put(0, PACKET_FLAG_ON_SEND, Frame(60, 0));
    for (int i = 0; i < 5; ++i) driver.SendPacketsToAdapter(b.batch);
    for (int i = 0; i < 2; ++i) driver.SendPacketsToMstcp(b.batch);
  });
  // The sender sends five single-frame batches to the adapter and two to the stack, exactly the
  // targets, so the wait returns true once the last one is counted.
  const bool reached = driver.WaitForSent(5, 2, 10s);
  sender.join();
  EXPECT_TRUE(reached);
  EXPECT_EQ(driver.SendCalls().size(), 7u);
}

TEST(SimulatedDriverFrames, UnrecordedSendsAreCountedOnly) {
  SimulatedDriver driver;
  const AdapterHandle h = RedirectedAdapter(driver);
  // With recording off, sends are counted, but their frames and calls are not kept.
  driver.SetRecordFrames(false);
  std::thread sender([&] {
    Batch b(h, 3);
    for (std::size_t i = 0; i < 3; ++i) b.Put(i, PACKET_FLAG_ON_SEND, Frame(60, 0));
    for (int i = 0; i < 4; ++i) driver.SendPacketsToAdapter(b.batch);
    driver.SendPacketsToMstcp(b.batch);
  });
  // Four adapter sends and one stack send of 3 frames each give 15 frames: 12 to the adapter and 3
  // to the stack, as the split check below confirms.
  const bool reached = driver.WaitForSentCount(15, 10s);
  sender.join();
  EXPECT_TRUE(reached);
  EXPECT_EQ(driver.SentCount(), 15u);
  EXPECT_TRUE(driver.WaitForSent(12, 3, 0ms));
  EXPECT_TRUE(driver.SentToAdapter().empty());
  EXPECT_TRUE(driver.SentToStack().empty());
  EXPECT_TRUE(driver.SendCalls().empty());

  driver.ClearSent();
  EXPECT_EQ(driver.SentCount(), 0u);
  // After ClearSent the count starts over from zero, so even a target of one frame is not reached.
  EXPECT_FALSE(driver.WaitForSentCount(1, 50ms));
}

TEST(SimulatedDriverFrames, InjectedReadAndSendFailuresLeaveFramesInPlace) {
  SimulatedDriver driver;
  const AdapterHandle h = RedirectedAdapter(driver);
  ASSERT_TRUE(driver.Arrive(h, PACKET_FLAG_ON_RECEIVE, Frame(20, 0)));
  driver.ClearCalls();
  // The next two ReadPackets calls fail, while SendPacketsToMstcp keeps failing until it is lifted
  // with a count of 0.
  driver.FailCalls(Call::ReadPackets, 2);
  driver.FailCalls(Call::SendPacketsToMstcp);

  Batch b(h);
  EXPECT_FALSE(driver.ReadPackets(b.batch));
  EXPECT_FALSE(driver.ReadPackets(b.batch));
  // The failed reads took nothing, so the frame is still queued for the third read.
  EXPECT_EQ(driver.Queued(h), 1u);
  ASSERT_TRUE(driver.ReadPackets(b.batch));
  EXPECT_EQ(b.Done(), 1u);

  // The batch still holds the frame just read, so it is sent back out as a single frame.
  b.batch.PacketCount = 1;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(driver.SendPacketsToMstcp(b.batch));
  EXPECT_TRUE(driver.SendPacketsToAdapter(b.batch)) << "only the named kind fails";
  driver.FailCalls(Call::SendPacketsToMstcp, 0);
  EXPECT_TRUE(driver.SendPacketsToMstcp(b.batch));
  EXPECT_EQ(driver.SentToStack().size(), 1u);

  const std::string hs = std::to_string(h);
  // Only the failed calls appear; the successful read and both successful sends leave no entry.
  const std::vector<std::string> expected = {
      "ReadPackets(" + hs + ") failed",          "ReadPackets(" + hs + ") failed",
      "SendPacketsToMstcp(" + hs + ",1) failed", "SendPacketsToMstcp(" + hs + ",1) failed",
      "SendPacketsToMstcp(" + hs + ",1) failed",
  };
  EXPECT_EQ(driver.Calls(), expected);
}

}  // namespace
