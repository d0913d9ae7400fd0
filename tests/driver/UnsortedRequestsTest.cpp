/*
 * Tests the unsorted read and send requests, which move frames for every adapter in one call, and
 * the RAS links query. A request record holds a 64-bit value at offset 0 and a 32-bit slot count
 * at offset 8. The answer echoes that value and puts the number of frames handled at offset 8.
 * TwoAdapters adds a second running adapter to the rig, so the tests can check that reads follow
 * adapter-list order, that DriverReserved[0] names each frame's adapter, that sends form one chain
 * per adapter, and that malformed records fail without taking or sending anything.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "FakeDataPlane.h"
#include "RequestRig.h"
#include "wire/ControlCodes.h"
#include "wire/Status.h"

namespace {

using drivertest::FieldAt;
using drivertest::MakeFrame;
using drivertest::Record;
using drivertest::RequestRig;
using Kind = drivertest::FakeDataPlane::Kind;

// Builds the 12-byte request: 0x5000 as a U64 at offset 0, then the slot count as a U32 at offset
// 8. The tests read 0x5000 back unchanged from offset 0 of the answer.
std::vector<std::uint8_t> Unsorted(std::uint32_t count) { return Record().U64(0x5000).U32(count); }

// The rig's adapter "eth0" and a second running one.
struct TwoAdapters : RequestRig {
  TwoAdapters() {
    second = table.Attach({.Name = "eth1", .InterfaceIndex = 3});
    table.Restart(second->Handle(), 1500);
  }
  // Stands in for an incoming frame. It takes a normal buffer from the shared pool, marks it as
  // received, fills it with a frame of `size` bytes addressed to kOwnAddress and delivers it to
  // that adapter's queue, where a read will find it.
  void QueueOn(driver::AdapterContext& on, std::size_t size) {
    wire::PacketBuffer* packet = pool.TakeNormal();
    packet->Direction = wire::PACKET_FLAG_ON_RECEIVE;
    const auto frame = MakeFrame(size, drivertest::kOwnAddress);
    packet->Length = static_cast<std::uint32_t>(frame.size());
    std::memcpy(packet->Frame, frame.data(), frame.size());
    on.Queue().Deliver(packet);
  }
  std::shared_ptr<driver::AdapterContext> second;
};

TEST(ReadUnsorted, TakesEveryAdapterInListOrderAndNamesEachFramesAdapter) {
  TwoAdapters rig;
  wire::AdapterList list{};
  rig.table.BuildAdapterList(list);
  ASSERT_EQ(list.Count, 2u);
  // The test doesn't assume which adapter the list puts first. It picks first and later from
  // Handles[0], so the order checks hold either way.
  const bool ownFirst = list.Handles[0] == rig.Handle();
  driver::AdapterContext& first = ownFirst ? *rig.adapter : *rig.second;
  driver::AdapterContext& later = ownFirst ? *rig.second : *rig.adapter;
  // Queued on the later adapter first: list order decides, not arrival.
  rig.QueueOn(later, 70);
  rig.QueueOn(first, 60);
  rig.QueueOn(first, 61);
  // Twelve bytes is exactly the answer record. The 0xEE fill makes any field the call leaves
  // unwritten stand out.
  std::vector<std::uint8_t> output(12, 0xEE);

  // Only two slots are offered, and the first adapter fills both with its 60- and 61-byte frames.
  // The later adapter's 70-byte frame, although queued earlier, stays behind for the next call.
  ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_READ_UNSORTED, Unsorted(2), output, 2).Status, wire::STATUS_SUCCESS);
  EXPECT_EQ(FieldAt<std::uint32_t>(output, 8), 2u);
  EXPECT_EQ(FieldAt<std::uint64_t>(output, 0), 0x5000u);
  EXPECT_EQ(drivertest::Copy(rig.buffers[0].Length), 60u);
  EXPECT_EQ(drivertest::Copy(rig.buffers[1].Length), 61u);
  EXPECT_EQ(drivertest::Copy(rig.buffers[0].DriverReserved[0]), first.Handle());

  // Eight slots are offered but only one frame is left, so the read succeeds with a count of 1
  // rather than failing for being short.
  ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_READ_UNSORTED, Unsorted(8), output, 8).Status, wire::STATUS_SUCCESS);
  EXPECT_EQ(FieldAt<std::uint32_t>(output, 8), 1u);
  EXPECT_EQ(drivertest::Copy(rig.buffers[0].Length), 70u);
  EXPECT_EQ(drivertest::Copy(rig.buffers[0].DriverReserved[0]), later.Handle());

  // With every queue empty, the read fails instead of answering with a count of zero.
  EXPECT_EQ(rig.Call(wire::IOCTL_TSRDRV_READ_UNSORTED, Unsorted(8), output, 8).Status,
            wire::STATUS_INVALID_PARAMETER)
      << "nothing queued anywhere";
  // Every buffer taken by QueueOn has returned to the pool, so reading a frame releases its pool
  // buffer.
  EXPECT_EQ(rig.pool.NormalFree(), rig.pool.Size());
}

// Runs the same six frames through both send codes. Each frame's target adapter goes in
// DriverReserved[0]. Handle 0x999 is not attached and the last frame is empty, so only four of the
// six are handled.
TEST(SendUnsorted, EachAdapterGetsItsFramesInOrderAndUnknownOnesAreSkipped) {
  for (const bool toProtocols : {false, true}) {
    TwoAdapters rig;
    const wire::AdapterHandle a = rig.Handle();
    const wire::AdapterHandle b = rig.second->Handle();
    const struct {
      wire::AdapterHandle adapter;
      std::size_t size;
    } frames[] = {{a, 60}, {b, 61}, {a, 62}, {0x999, 63}, {b, 64}, {a, 0}};
    std::size_t i = 0;
    for (const auto& frame : frames) {
      wire::PacketBuffer& buffer = rig.Buffer(i++, MakeFrame(frame.size, drivertest::kForeignAddress));
      buffer.DriverReserved[0] = frame.adapter;
    }
    std::vector<std::uint8_t> output(12);
    const std::uint32_t code =
        toProtocols ? wire::IOCTL_TSRDRV_SEND_UNSORTED_TO_PROTOCOLS : wire::IOCTL_TSRDRV_SEND_UNSORTED_TO_ADAPTERS;
    ASSERT_EQ(rig.Call(code, Unsorted(6), output, 6).Status, wire::STATUS_SUCCESS);
    EXPECT_EQ(FieldAt<std::uint32_t>(output, 8), 4u) << "the unknown adapter's and the empty frame are not handled";

    // Sends to adapters show up on the fake plane as Send calls and sends to protocols as Indicate
    // calls. Within each chain, frames keep their order in the batch: a gets 60 then 62, b gets 61
    // then 64.
    const auto calls = rig.plane.CallsOf(toProtocols ? Kind::Indicate : Kind::Send);
    ASSERT_EQ(calls.size(), 2u) << "one chain per adapter";
    EXPECT_EQ(calls[0].Adapter, a);
    ASSERT_EQ(calls[0].Frames.size(), 2u);
    EXPECT_EQ(calls[0].Frames[0].size(), 60u);
    EXPECT_EQ(calls[0].Frames[1].size(), 62u);
    EXPECT_EQ(calls[1].Adapter, b);
    ASSERT_EQ(calls[1].Frames.size(), 2u);
    EXPECT_EQ(calls[1].Frames[1].size(), 64u);
  }
}

// Checks three malformed shapes for each code: an 8-byte record with no count field, a count of 2
// with only one packet buffer supplied, and an 11-byte answer buffer, one byte short of the
// record.
TEST(UnsortedRequests, ShortRecordsAndMissingBuffersFail) {
  TwoAdapters rig;
  rig.QueueOn(*rig.adapter, 60);
  std::vector<std::uint8_t> output(12);
  std::vector<std::uint8_t> small(11);
  for (const std::uint32_t code : {wire::IOCTL_TSRDRV_READ_UNSORTED, wire::IOCTL_TSRDRV_SEND_UNSORTED_TO_ADAPTERS,
                                   wire::IOCTL_TSRDRV_SEND_UNSORTED_TO_PROTOCOLS}) {
    EXPECT_EQ(rig.Call(code, Record().U64(0x5000), output, 1).Status, wire::STATUS_INVALID_PARAMETER) << std::hex << code;
    EXPECT_EQ(rig.Call(code, Unsorted(2), output, 1).Status, wire::STATUS_INVALID_PARAMETER)
        << std::hex << code << ": more slots named than buffers came";
    EXPECT_EQ(rig.Call(code, Unsorted(1), small, 1).Status, wire::STATUS_INVALID_PARAMETER) << std::hex << code;
  }
  // The 60-byte frame queued at the start is still there after every failed read.
  EXPECT_EQ(rig.adapter->Queue().Length(), 1u) << "a failed read takes nothing";
  EXPECT_TRUE(rig.plane.CallsOf(Kind::Send).empty());
}

// For a known adapter the answer is zero links at offset 0, and the whole 4096-byte output is
// reported as returned. An unattached handle fails, and so does a 4-byte record where an 8-byte
// handle is expected.
TEST(GetRasLinks, AnswersNoLinksForAKnownAdapter) {
  TwoAdapters rig;
  std::vector<std::uint8_t> output(4096, 0xEE);
  const auto answer = rig.Call(wire::IOCTL_TSRDRV_GET_RAS_LINKS, Record().U64(rig.Handle()), output);
  ASSERT_EQ(answer.Status, wire::STATUS_SUCCESS);
  EXPECT_EQ(answer.BytesReturned, output.size());
  EXPECT_EQ(FieldAt<std::uint32_t>(output, 0), 0u);
  EXPECT_EQ(rig.Call(wire::IOCTL_TSRDRV_GET_RAS_LINKS, Record().U64(0x777), output).Status,
            wire::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(rig.Call(wire::IOCTL_TSRDRV_GET_RAS_LINKS, Record().U32(1), output).Status,
            wire::STATUS_INVALID_PARAMETER);
}

}  // namespace
