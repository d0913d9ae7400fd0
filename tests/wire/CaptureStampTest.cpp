/*
 * Tests the capture stamp: StoreCaptureStamp writes the low kCaptureStampBits of a nanosecond
 * time, together with a marker, into DriverReserved2 at kCaptureStampAt. CaptureStamp rebuilds the
 * full time as the latest one not after the given reference that has those low bits, and gives
 * nullopt when the marker is missing or the stored time is zero.
 */
#include "wire/CaptureStamp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

using wire::PacketBuffer;

constexpr std::uint64_t kSecond = 1'000'000'000;

TEST(CaptureStampTest, ComesBackExactFromALaterReference) {
  PacketBuffer packet{};
  const std::uint64_t captured = 12345 * kSecond + 678;
  wire::StoreCaptureStamp(packet, captured);
  EXPECT_EQ(wire::CaptureStamp(packet, captured), captured);
  EXPECT_EQ(wire::CaptureStamp(packet, captured + 3'000'000), captured);
  // Five seconds after capture is far inside one wrap, so the same time comes back.
  EXPECT_EQ(wire::CaptureStamp(packet, captured + 5 * kSecond), captured);
}

TEST(CaptureStampTest, SurvivesTheWrapOfItsLowBits) {
  PacketBuffer packet{};
  // 5 ms before a multiple of 2^48 ns, read 5 ms after it.
  const std::uint64_t wrap = std::uint64_t{7} << wire::kCaptureStampBits;
  const std::uint64_t captured = wrap - 5'000'000;
  wire::StoreCaptureStamp(packet, captured);
  EXPECT_EQ(wire::CaptureStamp(packet, wrap + 5'000'000), captured);
}

TEST(CaptureStampTest, IsWrittenLittleEndianBehindTheVerdictAndReserveFields) {
  PacketBuffer packet{};
  std::memset(packet.DriverReserved2, 0xEE, 8);
  // The low 48 bits of 0x010203040506 show up as 06 05 04 03 02 01 right after the eight untouched
  // 0xEE bytes.
  wire::StoreCaptureStamp(packet, 0x0000'0102'0304'0506u);
  const std::uint8_t expected[16] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                                     0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xA7, 0xC5};
  EXPECT_EQ(std::memcmp(packet.DriverReserved2, expected, sizeof expected), 0);
}

TEST(CaptureStampTest, AFieldWithoutTheMarkerGivesNone) {
  PacketBuffer packet{};
  EXPECT_EQ(wire::CaptureStamp(packet, 100 * kSecond), std::nullopt);
  std::memset(packet.DriverReserved2 + wire::kCaptureStampAt, 0xAB, 8);
  EXPECT_EQ(wire::CaptureStamp(packet, 100 * kSecond), std::nullopt);
}

TEST(CaptureStampTest, StoringZeroClearsAnEarlierStamp) {
  PacketBuffer packet{};
  wire::StoreCaptureStamp(packet, 50 * kSecond);
  ASSERT_TRUE(wire::CaptureStamp(packet, 51 * kSecond).has_value());
  wire::StoreCaptureStamp(packet, 0);
  EXPECT_EQ(wire::CaptureStamp(packet, 51 * kSecond), std::nullopt);
}

// A stamp later than its reference is read as the time with those low bits one wrap earlier. At
// 1000 s no such time exists. At 300000 s, 2^48 ns being about 281475 s, the result lies about 78
// hours back.
TEST(CaptureStampTest, AStampAfterTheReferenceComesBackHoursOldOrNotAtAll) {
  PacketBuffer packet{};
  // Before one wrap has passed there is no earlier time with those low bits.
  const std::uint64_t early = 1000 * kSecond;
  wire::StoreCaptureStamp(packet, early + 1'000'000);
  EXPECT_EQ(wire::CaptureStamp(packet, early), std::nullopt);
  const std::uint64_t late = 300'000 * kSecond;
  wire::StoreCaptureStamp(packet, late + 1'000'000);
  const auto captured = wire::CaptureStamp(packet, late);
  ASSERT_TRUE(captured.has_value());
  EXPECT_GT(late - *captured, 3600 * kSecond);
}

// Two calls in a row give a non-zero time that does not go backwards.
TEST(CaptureStampTest, MonotonicNowMovesForward) {
  const std::uint64_t first = wire::MonotonicNowNs();
  const std::uint64_t second = wire::MonotonicNowNs();
  EXPECT_GT(first, 0u);
  EXPECT_GE(second, first);
}

}  // namespace
