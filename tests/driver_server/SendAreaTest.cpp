#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "driver/server/SendArea.h"
#include "driver/server/SharedAreas.h"
#include "driverapi/SendAreaWriter.h"
#include "wire/CaptureStamp.h"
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
  // Writes `count` numbered frames from `first` as one batch, the i-th stamped by stamp(i, frame).
  template <typename Stamp = void (*)(std::uint32_t, PacketBuffer&)>
  bool Write(std::uint32_t first, std::uint32_t count, Stamp stamp = [](std::uint32_t, PacketBuffer&) {}) {
    std::vector<PacketBuffer> frames;
    for (std::uint32_t i = 0; i < count; ++i) frames.push_back(Numbered(first + i));
    // Once all are made, so that the stamps are as fresh as the write.
    for (std::uint32_t i = 0; i < count; ++i) stamp(i, frames[i]);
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

TEST(SendArea, TheShortestLagOfAWindowOfReleasedFramesReachesTheClient) {
  using namespace std::chrono_literals;
  constexpr std::uint32_t kWindow = 64;
  Pair pair;
  ASSERT_TRUE(pair.Write(0, 4));
  pair.Take(4);
  EXPECT_EQ(pair.writer.LagNs(), 0u) << "frames without a release stamp measure nothing";

  // Stamped as they are written: a slow machine (a sanitizer's build) cannot age them past what
  // the daemon counts.
  const auto ago = [](std::chrono::nanoseconds age) {
    return wire::MonotonicNowNs() - static_cast<std::uint64_t>(age.count());
  };
  const std::uint64_t before = wire::MonotonicNowNs();
  struct Stamped {
    const char* Name;
    std::uint16_t Marker;
    std::chrono::nanoseconds Age;
  };
  // None of these is a measure of the lag; each would make the shortest less than 300 us if it were.
  const Stamped ignored[] = {
      {"a capture stamp", wire::kCaptureStampMarker, 100us},
      {"a frame held up on its way", wire::kReleaseStampMarker, 10ms},
      {"a release from the future", wire::kReleaseStampMarker, -1s},
  };
  // The frames numbered from 4 on: the ignored ones first, then the measured ones, the 40th of
  // which is the quickest.
  const auto stamp = [&](std::uint32_t number, PacketBuffer& frame) {
    const std::uint32_t i = number - 4;
    if (i < std::size(ignored)) {
      wire::StoreStamp(frame, ignored[i].Marker, ago(ignored[i].Age));
    } else {
      wire::StoreStamp(frame, wire::kReleaseStampMarker, ago(i == 40 ? 300us : 600us));
    }
  };
  const auto write = [&](std::uint32_t first, std::uint32_t count) {
    EXPECT_TRUE(pair.Write(first, count, [&](std::uint32_t i, PacketBuffer& frame) { stamp(first + i, frame); }));
    pair.Take(count);
  };
  // A window is full after as many measured frames, not frames.
  const std::uint32_t frames = kWindow + std::size(ignored);
  write(4, 36);
  write(40, frames - 37);
  EXPECT_EQ(pair.writer.LagNs(), 0u) << "a window one frame short publishes nothing";
  write(4 + frames - 1, 1);
  const std::uint64_t lag = pair.writer.LagNs();
  EXPECT_GE(lag, 300'000u);
  EXPECT_LE(lag, wire::MonotonicNowNs() - before + 300'000u);

  // The next window replaces it: a path grown slower is followed.
  ASSERT_TRUE(pair.Write(100, kWindow, [&](std::uint32_t, PacketBuffer& frame) {
    wire::StoreStamp(frame, wire::kReleaseStampMarker, ago(1ms));
  }));
  pair.Take(kWindow);
  EXPECT_GE(pair.writer.LagNs(), 1'000'000u);
}

TEST(SendArea, TheLagCountsUntilTheFramesAreOut) {
  Pair pair;
  // A window of quiet frames viewed at once and sent 300 us later. A slow machine (a sanitizer's
  // build) may hold a window up past what the daemon counts; another one is sent then.
  std::uint64_t before = 0;
  for (std::uint32_t attempt = 0; attempt < 20 && pair.writer.QuietLagNs() == 0; ++attempt) {
    before = wire::MonotonicNowNs();
    ASSERT_TRUE(pair.Write(attempt * 15, 15, [](std::uint32_t, PacketBuffer& frame) {
      wire::StoreStamp(frame, wire::kQuietReleaseStampMarker, wire::MonotonicNowNs());
    }));
    pair.View(15);
    ::usleep(300);
    pair.reader.Release();
  }
  EXPECT_GE(pair.writer.QuietLagNs(), 300'000u);
  EXPECT_LE(pair.writer.QuietLagNs(), wire::MonotonicNowNs() - before);
}

TEST(SendArea, TheMedianLagOfAWindowOfQuietFramesReachesTheClientApart) {
  using namespace std::chrono_literals;
  constexpr std::uint32_t kWindow = 15;
  Pair pair;
  const auto ago = [](std::chrono::nanoseconds age) {
    return wire::MonotonicNowNs() - static_cast<std::uint64_t>(age.count());
  };
  // Ages 100, 200, ... 1500 us in a scattered order: the median is 800 us, the least 100.
  const auto age = [](std::uint32_t i) { return std::chrono::microseconds(100 * ((i * 7) % kWindow + 1)); };
  const std::uint64_t before = wire::MonotonicNowNs();
  ASSERT_TRUE(pair.Write(0, kWindow - 1, [&](std::uint32_t i, PacketBuffer& frame) {
    wire::StoreStamp(frame, wire::kQuietReleaseStampMarker, ago(age(i)));
  }));
  pair.Take(kWindow - 1);
  EXPECT_EQ(pair.writer.QuietLagNs(), 0u) << "a window one frame short publishes nothing";
  ASSERT_TRUE(pair.Write(kWindow - 1, 1, [&](std::uint32_t, PacketBuffer& frame) {
    wire::StoreStamp(frame, wire::kQuietReleaseStampMarker, ago(age(kWindow - 1)));
  }));
  pair.Take(1);
  const std::uint64_t lag = pair.writer.QuietLagNs();
  EXPECT_GE(lag, 800'000u);
  EXPECT_LE(lag, wire::MonotonicNowNs() - before + 800'000u);
  EXPECT_EQ(pair.writer.LagNs(), 0u) << "quiet frames say nothing of the lag in a stream";
}

}  // namespace
