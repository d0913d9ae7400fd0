#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "driver/server/SendArea.h"
#include "driver/server/SharedAreas.h"
#include "driverapi/SendAreaWriter.h"
#include "wire/SendArea.h"

namespace {

using driverapi::PacketBuffer;
using driverapi::SendAreaWriter;

PacketBuffer Numbered(std::uint32_t number) {
  PacketBuffer packet{};
  packet.Length = 60 + number % 1400;
  for (std::uint32_t i = 0; i < packet.Length; ++i) packet.Frame[i] = static_cast<std::uint8_t>(number * 7 + i);
  std::memcpy(packet.Frame, &number, sizeof number);
  return packet;
}

std::uint32_t NumberAt(const std::uint8_t* frame) {
  std::uint32_t number;
  std::memcpy(&number, frame, sizeof number);
  return number;
}

// The client's writer and the daemon's reader of one area, as a connection has them.
struct Pair {
  Pair() {
    EXPECT_TRUE(writer.Create());
    shared = driver::server::AreaFromDescriptor(platform::FileDescriptor(::dup(writer.Descriptor())));
    EXPECT_TRUE(shared);
    EXPECT_EQ(reader.Map(shared, writer.Length()), wire::STATUS_SUCCESS);
  }
  // Writes `count` numbered frames from `first` as one batch.
  bool Write(std::uint32_t first, std::uint32_t count) {
    std::vector<PacketBuffer> frames;
    for (std::uint32_t i = 0; i < count; ++i) frames.push_back(Numbered(first + i));
    std::vector<const PacketBuffer*> pointers;
    for (const auto& frame : frames) pointers.push_back(&frame);
    return writer.Write(pointers);
  }
  // Views `count` frames and releases them; the numbers of those that came out whole.
  std::vector<std::uint32_t> Take(std::uint32_t count) {
    std::vector<std::uint32_t> numbers = View(count);
    reader.Release();
    return numbers;
  }
  std::vector<std::uint32_t> View(std::uint32_t count) {
    std::vector<PacketBuffer> headers(count);
    std::vector<const std::uint8_t*> bytes(count);
    EXPECT_TRUE(reader.View(headers, bytes));
    std::vector<std::uint32_t> numbers;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t number = NumberAt(bytes[i]);
      const PacketBuffer want = Numbered(number);
      if (headers[i].Length == want.Length && std::memcmp(bytes[i], want.Frame, want.Length) == 0)
        numbers.push_back(number);
    }
    return numbers;
  }

  SendAreaWriter writer;
  std::shared_ptr<driver::SharedArea> shared;
  driver::server::SendArea reader;
};

std::vector<std::uint32_t> Numbers(std::uint32_t first, std::uint32_t count) {
  std::vector<std::uint32_t> numbers;
  for (std::uint32_t i = 0; i < count; ++i) numbers.push_back(first + i);
  return numbers;
}

TEST(SendArea, FramesComeOutWholeAndInOrderAndAFullAreaTakesNothing) {
  Pair pair;
  constexpr std::uint32_t kBatch = wire::kBatchSlots;
  constexpr auto kBatches = static_cast<std::uint32_t>(SendAreaWriter::kSlots / kBatch);
  for (std::uint32_t b = 0; b < kBatches; ++b) ASSERT_TRUE(pair.Write(b * kBatch, kBatch)) << b;
  EXPECT_FALSE(pair.Write(9999, 1)) << "every slot waits for the daemon";

  EXPECT_EQ(pair.Take(kBatch), Numbers(0, kBatch)) << "the refused frame overwrote nothing";
  EXPECT_FALSE(pair.Write(5000, kBatch + 1)) << "more than the room made";
  ASSERT_TRUE(pair.Write(5000, kBatch)) << "the room the daemon made";
  for (std::uint32_t b = 1; b < kBatches; ++b) EXPECT_EQ(pair.Take(kBatch), Numbers(b * kBatch, kBatch)) << b;
  EXPECT_EQ(pair.Take(kBatch), Numbers(5000, kBatch)) << "written past the end, round to the first slots";
}

TEST(SendArea, ViewedSlotsStayTheDaemonsUntilReleased) {
  Pair pair;
  constexpr std::uint32_t kBatch = wire::kBatchSlots;
  constexpr auto kBatches = static_cast<std::uint32_t>(SendAreaWriter::kSlots / kBatch);
  for (std::uint32_t b = 0; b < kBatches; ++b) ASSERT_TRUE(pair.Write(b * kBatch, kBatch)) << b;
  // Several requests' frames viewed and held back together, as the frame loop does in one turn.
  EXPECT_EQ(pair.View(kBatch), Numbers(0, kBatch));
  EXPECT_EQ(pair.View(kBatch), Numbers(kBatch, kBatch));
  EXPECT_FALSE(pair.Write(7000, 1)) << "viewed is not released: the frames may still be on their way";
  pair.reader.Release();
  ASSERT_TRUE(pair.Write(7000, 2 * kBatch)) << "both batches' room";
  for (std::uint32_t b = 2; b < kBatches; ++b) EXPECT_EQ(pair.Take(kBatch), Numbers(b * kBatch, kBatch)) << b;
  EXPECT_EQ(pair.Take(kBatch), Numbers(7000, kBatch));
  EXPECT_EQ(pair.Take(kBatch), Numbers(7000 + kBatch, kBatch));
}

TEST(SendArea, WhatTheOtherSideWritesCannotMakeAReadOverrunOrAWriteOverwrite) {
  Pair pair;
  ASSERT_TRUE(pair.Write(1, 2));
  std::uint8_t* base = pair.shared->Bytes().data();
  const std::uint32_t huge = 0xFFFFFFFF;
  std::uint8_t* first = wire::SendSlot(base, SendAreaWriter::kSlots, 0);
  std::memcpy(first + offsetof(PacketBuffer, Length), &huge, sizeof huge);
  std::vector<PacketBuffer> headers(2);
  std::vector<const std::uint8_t*> bytes(2);
  ASSERT_TRUE(pair.reader.View(headers, bytes));
  EXPECT_EQ(headers[0].Length, wire::kMaxFrameSize) << "a length past the slot is cut to the slot";
  EXPECT_EQ(bytes[0], first + offsetof(PacketBuffer, Frame)) << "the frame is read where it was written";
  // Written again after the view: the header the daemon goes by stays as it was read.
  const std::uint32_t later = 20;
  std::memcpy(first + offsetof(PacketBuffer, Length), &later, sizeof later);
  EXPECT_EQ(headers[0].Length, wire::kMaxFrameSize);
  EXPECT_EQ(NumberAt(bytes[1]), 2u);
  std::vector<PacketBuffer> tooMany(wire::kBatchSlots + 1);
  std::vector<const std::uint8_t*> tooManyBytes(wire::kBatchSlots + 1);
  EXPECT_FALSE(pair.reader.View(tooMany, tooManyBytes)) << "never more than a batch";
  EXPECT_FALSE(pair.reader.View(headers, tooManyBytes)) << "a place for each frame";
  pair.reader.Release();

  // A taken count ahead of what was written is nonsense: nothing more goes into the area.
  wire::SendTaken(base).store(1000);
  EXPECT_FALSE(pair.Write(3, 1));
}

TEST(SendArea, OneAreaPerConnectionOfALengthItHolds) {
  SendAreaWriter writer;
  ASSERT_TRUE(writer.Create());
  const auto shared = driver::server::AreaFromDescriptor(platform::FileDescriptor(::dup(writer.Descriptor())));
  ASSERT_TRUE(shared);
  driver::server::SendArea area;
  std::vector<PacketBuffer> headers(1);
  std::vector<const std::uint8_t*> bytes(1);
  EXPECT_FALSE(area.View(headers, bytes)) << "nothing mapped";
  const auto tooFew = static_cast<std::uint32_t>(wire::kSendSlotsOffset + (wire::kBatchSlots - 1) * wire::kSendSlotSize);
  EXPECT_EQ(area.Map(shared, tooFew), wire::STATUS_INVALID_PARAMETER) << "fewer slots than a batch";
  EXPECT_EQ(area.Map(shared, writer.Length() + static_cast<std::uint32_t>(wire::kSendSlotSize)),
            wire::STATUS_INVALID_PARAMETER)
      << "more than the memory holds";
  EXPECT_EQ(area.Map(nullptr, writer.Length()), wire::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(area.Map(shared, writer.Length()), wire::STATUS_SUCCESS);
  EXPECT_EQ(area.Map(shared, writer.Length()), wire::STATUS_ADDRESS_ALREADY_EXISTS);
}

}  // namespace
