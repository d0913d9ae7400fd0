/*
 * Sends the control requests for reading and sending frames through a RequestRig and checks their
 * status, byte counts, output records and what reaches the fake data plane. Batch builds a
 * PacketBatch record: an adapter handle, a count, a 32-bit field the driver fills with the number
 * of packets done, and then one 64-bit client address per buffer. The rig maps those addresses
 * onto its buffers. Reads move queued frames into the rig's buffers and return their pool buffers.
 * Sends take frames from the rig's buffers and hand them to the data plane in groups, either at
 * once or through a deferred closure whose injection order blocks later sends in the same
 * direction.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "RequestRig.h"
#include "wire/ControlCodes.h"
#include "FakeDataPlane.h"
#include "driver/core/PacketFields.h"
#include "wire/Status.h"

namespace {

using drivertest::FieldAt;
using drivertest::MakeFrame;
using drivertest::Record;
using drivertest::RequestRig;
using Kind = drivertest::FakeDataPlane::Kind;

// A PacketBatch record naming `count` buffers.
std::vector<std::uint8_t> Batch(wire::AdapterHandle adapter, std::uint32_t count) {
  // The 32-bit zero is the packets-done field, which a read overwrites and which the tests read
  // back at offset 12.
  Record record;
  record.U64(adapter).U32(count).U32(0);
  // The addresses only tell buffers apart: 0x10000, 0x11000, and so on. Tests compare the first
  // one to check the record comes back unchanged.
  for (std::uint32_t i = 0; i < count; ++i) record.U64(0x10000 + i * 0x1000);
  return record;
}

// Reading from an empty queue is an error rather than an empty success. Once one frame is queued,
// the same 64-slot batch reads just that one.
TEST(ReadBatch, FailsOnAnEmptyQueueAndReadsOneOnceQueued) {
  RequestRig rig;
  ASSERT_TRUE(rig.adapter->SetMode(driver::MODE_RECV_REDIRECT));
  const std::vector<std::uint8_t> input = Batch(rig.Handle(), 64);
  // The output is prefilled with 0xEE so the test can tell which bytes the read wrote.
  std::vector<std::uint8_t> output(input.size(), 0xEE);
  const auto empty = rig.Call(wire::IOCTL_TSRDRV_READ_BATCH, input, output, 64);
  EXPECT_EQ(empty.Status, wire::STATUS_INVALID_PARAMETER);
  // A failed read returns no bytes, so the client sees no partial record.
  EXPECT_EQ(empty.BytesReturned, 0u);

  const auto frame = MakeFrame(98, drivertest::kOwnAddress, 9);
  // The third argument of 0x11 is the dot1q tag, which shows up again in the buffer the client
  // reads.
  ASSERT_TRUE(rig.path.ProcessIncoming(*rig.adapter, frame, 0x11).Queued);
  const auto read = rig.Call(wire::IOCTL_TSRDRV_READ_BATCH, input, output, 64);
  ASSERT_EQ(read.Status, wire::STATUS_SUCCESS);
  EXPECT_EQ(read.BytesReturned, input.size());
  EXPECT_EQ(FieldAt<std::uint32_t>(output, offsetof(wire::PacketBatch, PacketsDone)), 1u);
  EXPECT_EQ(FieldAt<std::uint32_t>(output, offsetof(wire::PacketBatch, PacketCount)), 64u);
  // The record's own fields come back as sent: the count stays 64 and the first address stays
  // 0x10000, while the packets-done field reports 1.
  EXPECT_EQ(FieldAt<std::uint64_t>(output, offsetof(wire::PacketBatch, Packets)), 0x10000u);

  // rig.buffers[0] is the client buffer behind address 0x10000, the first slot the read fills.
  const wire::PacketBuffer& buffer = rig.buffers[0];
  EXPECT_EQ(drivertest::Copy(buffer.Direction), wire::PACKET_FLAG_ON_RECEIVE);
  EXPECT_EQ(drivertest::Copy(buffer.Length), frame.size());
  EXPECT_EQ(drivertest::Copy(buffer.Dot1q), 0x11u);
  EXPECT_EQ(drivertest::Copy(buffer.StaticFilterIndex), -1);
  EXPECT_EQ(drivertest::Copy(buffer.DriverReserved[0]), 0u) << "no daemon address reaches the client";
  EXPECT_EQ(driver::VerdictField(buffer), 3u);
  EXPECT_EQ(std::memcmp(buffer.Frame, frame.data(), frame.size()), 0);
  // Reading takes the frame off the queue and gives its pool buffer back, so both counts return to
  // their starting values.
  EXPECT_EQ(rig.adapter->Queue().Length(), 0u);
  EXPECT_EQ(rig.pool.NormalFree(), rig.pool.Size());
}

// Five frames of lengths 60 to 64 are queued. A count of 3 takes the first three, and the next
// call takes the remaining two from the head.
TEST(ReadBatch, TakesFromTheHeadUpToTheCount) {
  RequestRig rig;
  for (std::uint8_t i = 0; i < 5; ++i) rig.QueueFrame(MakeFrame(60 + i, drivertest::kOwnAddress, i));
  const std::vector<std::uint8_t> input = Batch(rig.Handle(), 3);
  // The output is 8 bytes longer than the record, and the read still succeeds.
  std::vector<std::uint8_t> output(input.size() + 8, 0xEE);
  ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_READ_BATCH, input, output, 3).Status, wire::STATUS_SUCCESS);
  EXPECT_EQ(FieldAt<std::uint32_t>(output, 12), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(drivertest::Copy(rig.buffers[i].Length), 60 + i);
  EXPECT_EQ(rig.adapter->Queue().Length(), 2u);

  ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_READ_BATCH, input, output, 3).Status, wire::STATUS_SUCCESS);
  // The second read fills only two buffers, starting again at slot 0, with the frames that were
  // fourth and fifth.
  EXPECT_EQ(FieldAt<std::uint32_t>(output, 12), 2u);
  EXPECT_EQ(drivertest::Copy(rig.buffers[0].Length), 63u);
  EXPECT_EQ(drivertest::Copy(rig.buffers[1].Length), 64u);
  EXPECT_EQ(rig.pool.NormalFree(), rig.pool.Size());
}

// A single read uses a 16-byte record of an adapter handle and one client address, and echoes it
// back unchanged once a frame is copied.
TEST(ReadPacket, CopiesTheHeadAndFailsWhenEmpty) {
  RequestRig rig;
  const std::vector<std::uint8_t> input = Record().U64(rig.Handle()).U64(0x7000);
  std::vector<std::uint8_t> output(16);
  // The queue starts empty, so the first read fails with INVALID_PARAMETER like an empty batch
  // read.
  EXPECT_EQ(rig.Call(wire::IOCTL_TSRDRV_READ_PACKET, input, output, 1).Status, wire::STATUS_INVALID_PARAMETER);
  const auto frame = MakeFrame(1514, drivertest::kOwnAddress, 3);
  // The frame is queued as if sent, and the direction flag reaches the client buffer as it was
  // queued.
  rig.QueueFrame(frame, wire::PACKET_FLAG_ON_SEND);
  const auto result = rig.Call(wire::IOCTL_TSRDRV_READ_PACKET, input, output, 1);
  ASSERT_EQ(result.Status, wire::STATUS_SUCCESS);
  EXPECT_EQ(result.BytesReturned, 16u);
  EXPECT_EQ(output, input);
  EXPECT_EQ(drivertest::Copy(rig.buffers[0].Direction), wire::PACKET_FLAG_ON_SEND);
  EXPECT_EQ(drivertest::Copy(rig.buffers[0].Length), 1514u);
  EXPECT_EQ(std::memcmp(rig.buffers[0].Frame, frame.data(), frame.size()), 0);
  EXPECT_EQ(rig.pool.NormalFree(), rig.pool.Size());
}

struct SendCase {
  std::uint32_t code;
  Kind kind;
};

// A batch of four holds a 1515-byte frame and an empty one among two valid frames. Both bad frames
// are left out, the two valid ones still go out together in one call, and the status becomes
// BUFFER_OVERFLOW.
TEST(SendBatch, SkipsOversizeFramesAndStillSendsTheOthers) {
  const SendCase cases[] = {{wire::IOCTL_TSRDRV_SEND_BATCH_TO_ADAPTER, Kind::Send},
                            {wire::IOCTL_TSRDRV_SEND_BATCH_TO_PROTOCOLS, Kind::Indicate}};
  for (const SendCase& c : cases) {
    RequestRig rig;
    const auto first = MakeFrame(60, drivertest::kForeignAddress, 1);
    const auto last = MakeFrame(1514, drivertest::kForeignAddress, 2);
    rig.Buffer(0, first, 0x21);
    rig.Buffer(1, MakeFrame(1515, drivertest::kForeignAddress));
    // An empty buffer counts as invalid, just like an oversize one.
    rig.Buffer(2, {});
    rig.Buffer(3, last, 0x22);
    std::vector<std::uint8_t> none;
    const auto result = rig.Call(c.code, Batch(rig.Handle(), 4), none, 4);
    EXPECT_EQ(result.Status, wire::STATUS_BUFFER_OVERFLOW);
    // Even with frames sent, the overflow status comes with no output bytes.
    EXPECT_EQ(result.BytesReturned, 0u);
    const auto calls = rig.plane.Calls();
    ASSERT_EQ(calls.size(), 1u) << "one batch for the binding";
    EXPECT_EQ(calls[0].What, c.kind);
    EXPECT_EQ(calls[0].Adapter, rig.Handle());
    EXPECT_EQ(calls[0].Frames, (std::vector<std::vector<std::uint8_t>>{first, last}));
    // Each frame keeps its own dot1q tag in the data-plane call, and the skipped frames leave no
    // tag either.
    EXPECT_EQ(calls[0].Dot1q, (std::vector<std::uint32_t>{0x21, 0x22}));
  }
}

// The socket server answers a batch send first and runs the injection it leaves afterwards.
TEST(SendBatch, ADeferredBatchIsCheckedAtOnceAndInjectedWhenRun) {
  // Each pass runs once with the adapter left running and once with it paused before the deferred
  // injection runs.
  for (const bool stopFirst : {false, true}) {
    RequestRig rig;
    const auto first = MakeFrame(60, drivertest::kForeignAddress, 1);
    rig.Buffer(0, first);
    rig.Buffer(1, MakeFrame(1515, drivertest::kForeignAddress));
    const std::vector<std::uint8_t> input = Batch(rig.Handle(), 2);
    std::function<void()> deferred;
    driver::RequestArgs args;
    args.Input = input;
    // Packets is given straight as a span over the rig's buffer pointers, so the session reads
    // frames from the first two slots.
    args.Packets = std::span<wire::PacketBuffer* const>(rig.pointers.data(), 2);
    args.Deferred = &deferred;
    const auto result = rig.session.Handle(wire::IOCTL_TSRDRV_SEND_BATCH_TO_ADAPTER, args);
    // Validation happens when Handle runs, so the status already reflects the oversize frame
    // before any injection.
    EXPECT_EQ(result.Status, wire::STATUS_BUFFER_OVERFLOW) << "the over-size frame is known before it runs";
    ASSERT_TRUE(deferred);
    EXPECT_TRUE(rig.plane.Calls().empty()) << "nothing injected before the answer";
    // An adapter that stops meanwhile gets nothing.
    if (stopFirst) rig.table.Pause(rig.Handle());
    // Running the closure is what sends the frames. It checks the adapter's state at that moment,
    // not at request time.
    deferred();
    const auto calls = rig.plane.CallsOf(Kind::Send);
    if (stopFirst) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1u);
      // Only the valid first frame is sent; the oversize one was left out when the request was
      // checked.
      EXPECT_EQ(calls[0].Frames, (std::vector<std::vector<std::uint8_t>>{first}));
    }
  }
}

// The arguments of a one-frame batch send whose frame is the rig's buffer `slot`.
driver::RequestArgs OneFrameSend(RequestRig& rig, const std::vector<std::uint8_t>& record, std::size_t slot) {
  // With no Deferred set, the session sends before Handle returns.
  driver::RequestArgs args;
  args.Input = record;
  args.Packets = std::span<wire::PacketBuffer* const>(rig.pointers.data() + slot, 1);
  return args;
}

// A client's next send may come on another connection while its answered batch is still on its
// way out: it waits, so the frames leave in the order the client sent them, each way on its own.
TEST(SendBatch, ASendAfterAnAnsweredBatchWaitsUntilThatBatchIsOut) {
  // The ordering holds separately for each direction: to the adapter and to the protocols.
  for (const std::uint32_t code :
       {wire::IOCTL_TSRDRV_SEND_BATCH_TO_ADAPTER, wire::IOCTL_TSRDRV_SEND_BATCH_TO_PROTOCOLS}) {
    RequestRig rig;
    const auto earlier = MakeFrame(60, drivertest::kForeignAddress, 1);
    const auto later = MakeFrame(61, drivertest::kForeignAddress, 2);
    const auto otherWay = MakeFrame(62, drivertest::kForeignAddress, 3);
    rig.Buffer(0, earlier);
    rig.Buffer(1, later);
    rig.Buffer(2, otherWay);
    const std::vector<std::uint8_t> one = Batch(rig.Handle(), 1);
    std::function<void()> deferred;
    driver::RequestArgs args = OneFrameSend(rig, one, 0);
    args.Deferred = &deferred;
    ASSERT_EQ(rig.session.Handle(code, args).Status, wire::STATUS_SUCCESS);
    // Success with a deferred closure means the client has its answer while the frame has not gone
    // out yet.
    ASSERT_TRUE(deferred);

    // Until its frames are out, the answered batch holds this way's injection order, which every
    // later send of the adapter takes before it injects.
    const bool toProtocols = code == wire::IOCTL_TSRDRV_SEND_BATCH_TO_PROTOCOLS;
    platform::Lock& order = rig.adapter->InjectionOrder(toProtocols);
    // Probing with try_lock and unlocking at once leaves the lock as found. Success here would
    // mean a later send could get ahead of the answered batch.
    const bool orderWasFree = order.try_lock();
    if (orderWasFree) order.unlock();
    EXPECT_FALSE(orderWasFree) << "a later send could go out before the answered batch";

    driver::ControlDevice::Session second = rig.device.Open();
    // The second session's send runs on its own thread because it is expected to block on the held
    // injection order until deferred() runs.
    std::thread sender([&] { second.Handle(code, OneFrameSend(rig, one, 1)); });
    // The other way is not held up by this one.
    const std::uint32_t otherCode = code == wire::IOCTL_TSRDRV_SEND_BATCH_TO_ADAPTER
                                        ? wire::IOCTL_TSRDRV_SEND_BATCH_TO_PROTOCOLS
                                        : wire::IOCTL_TSRDRV_SEND_BATCH_TO_ADAPTER;
    // This send in the other direction runs on the test thread and must finish while this
    // direction's order is held; if it blocked, the test would hang here.
    EXPECT_EQ(rig.device.Open().Handle(otherCode, OneFrameSend(rig, one, 2)).Status, wire::STATUS_SUCCESS);
    deferred();
    deferred = nullptr;
    // The sender can only finish after the deferred batch releases the order, so joining here
    // proves it waited rather than failed.
    sender.join();
    const Kind kind = code == wire::IOCTL_TSRDRV_SEND_BATCH_TO_ADAPTER ? Kind::Send : Kind::Indicate;
    const auto calls = rig.plane.CallsOf(kind);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].Frames, (std::vector<std::vector<std::uint8_t>>{earlier}));
    // The earlier frame was sent first and the later one second, even though the later request
    // reached the session before the earlier frames went out.
    EXPECT_EQ(calls[1].Frames, (std::vector<std::vector<std::uint8_t>>{later}));
  }
}

// Exactly 64 valid frames fit one data-plane call.
TEST(SendBatch, AllValidFramesSucceedInOneCall) {
  RequestRig rig;
  for (std::size_t i = 0; i < 64; ++i) rig.Buffer(i, MakeFrame(60 + i, drivertest::kForeignAddress));
  std::vector<std::uint8_t> none;
  EXPECT_EQ(rig.Call(wire::IOCTL_TSRDRV_SEND_BATCH_TO_PROTOCOLS, Batch(rig.Handle(), 64), none, 64).Status,
            wire::STATUS_SUCCESS);
  const auto calls = rig.plane.CallsOf(Kind::Indicate);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Frames.size(), 64u);
}

// 130 frames are split into groups of 64, 64 and 2. The last frame of the last group is the 130th,
// of length 60 + 129.
TEST(SendBatch, LargerBatchesGoOutInGroupsOfSixtyFour) {
  RequestRig rig;
  for (std::size_t i = 0; i < 130; ++i) rig.Buffer(i, MakeFrame(60 + i, drivertest::kForeignAddress));
  std::vector<std::uint8_t> none;
  ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_SEND_BATCH_TO_ADAPTER, Batch(rig.Handle(), 130), none, 130).Status,
            wire::STATUS_SUCCESS);
  const auto calls = rig.plane.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].Frames.size(), 64u);
  EXPECT_EQ(calls[1].Frames.size(), 64u);
  ASSERT_EQ(calls[2].Frames.size(), 2u);
  EXPECT_EQ(calls[2].Frames[1].size(), 60u + 129u);
}

// A single send accepts frame lengths from 1 to 1514. Unlike a batch send, a frame of 0 or 1515
// bytes fails the whole request with INVALID_PARAMETER and reaches no data-plane call.
TEST(SendPacket, SendsOneFrameOfOneTo1514Bytes) {
  const SendCase cases[] = {{wire::IOCTL_TSRDRV_SEND_TO_ADAPTER, Kind::Send},
                            {wire::IOCTL_TSRDRV_SEND_TO_PROTOCOLS, Kind::Indicate}};
  for (const SendCase& c : cases) {
    RequestRig rig;
    const std::vector<std::uint8_t> input = Record().U64(rig.Handle()).U64(0x7000);
    std::vector<std::uint8_t> none;
    const struct {
      std::size_t size;
      wire::NtStatus status;
    } sizes[] = {{1514, wire::STATUS_SUCCESS}, {1, wire::STATUS_SUCCESS}, {1515, wire::STATUS_INVALID_PARAMETER},
                 {0, wire::STATUS_INVALID_PARAMETER}};
    for (const auto& s : sizes) {
      // The recorded calls are cleared for each size, so the check sees only this size's call.
      rig.plane.Clear();
      const auto frame = MakeFrame(s.size, drivertest::kForeignAddress);
      // The rig's buffer 0 sits behind the record's address 0x7000 here. The tag 7 is expected
      // back as the frame's dot1q value.
      rig.Buffer(0, frame, 7);
      EXPECT_EQ(rig.Call(c.code, input, none, 1).Status, s.status) << s.size;
      const auto calls = rig.plane.Calls();
      if (s.status != wire::STATUS_SUCCESS) {
        EXPECT_TRUE(calls.empty());
        continue;
      }
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].What, c.kind);
      EXPECT_EQ(calls[0].Frames, std::vector<std::vector<std::uint8_t>>{frame});
      EXPECT_EQ(calls[0].Dot1q, std::vector<std::uint32_t>{7});
    }
  }
}

}  // namespace
