/*
 * Tests the segmentation and checksum code against super-frames built by BuildSuperFrame. Frames
 * are planned with PlanSegments, cut with WriteSegment, and each segment is checked field by field
 * against its super-frame. Malformed hints must be refused, a too-small output buffer must yield
 * 0, CompleteChecksum must finish a partial checksum, and SumBytes and SumBytesScalar must match a
 * plain word-by-word sum.
 */
#include "driver/linux/Segment.h"
#include "driver/linux/Checksum.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/driver_linux/SuperFrames.h"

namespace driver::linux_binding {
namespace {

using driver_linux_test::BuildSuperFrame;
using driver_linux_test::PayloadByte;
using driver_linux_test::PlainChecksumsValid;
using driver_linux_test::PlainSum;
using driver_linux_test::SuperFrameShape;

// Big-endian reads, matching network byte order.
std::uint16_t At16(const std::vector<std::uint8_t>& f, std::size_t at) {
  return static_cast<std::uint16_t>(f[at] << 8 | f[at + 1]);
}
std::uint32_t At32(const std::vector<std::uint8_t>& f, std::size_t at) {
  return std::uint32_t{At16(f, at)} << 16 | At16(f, at + 2);
}

// Each segment is written into 1514 bytes (a 14-byte Ethernet header plus a 1500-byte MTU), then
// trimmed to the returned length. A failed plan is recorded as a failure and yields no segments,
// so the caller's count assertion also fails.
std::vector<std::vector<std::uint8_t>> Cut(const std::vector<std::uint8_t>& frame, const Offload& offload) {
  const auto plan = PlanSegments(frame, offload);
  EXPECT_TRUE(plan.has_value());
  std::vector<std::vector<std::uint8_t>> segments;
  if (!plan) return segments;
  for (std::size_t i = 0; i < plan->Count; ++i) {
    std::vector<std::uint8_t> out(1514);
    const std::size_t length = WriteSegment(*plan, frame, i, out);
    EXPECT_NE(length, 0u);
    out.resize(length);
    segments.push_back(std::move(out));
  }
  return segments;
}

// Expected counts follow from dividing the payload by the segment size, rounding up. Given the
// 104-byte last segment checked below, the default size is 1448, so 3000 bytes split as 1448, 1448
// and 104. Likewise, 64000 / 1428 gives 44 full segments plus 1168 bytes, for 45 in all.
TEST(Segmentation, SuperFramesBecomeWireSizeFramesAsACardWouldCutThem) {
  constexpr std::uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;
  struct Case {
    const char* Name;
    SuperFrameShape Shape;
    std::size_t Segments;
  };
  const Case cases[] = {
      {"IPv4 TCP, odd last segment", {.PayloadBytes = 3000}, 3},
      {"IPv6 TCP", {.Ipv6 = true, .PayloadBytes = 64000, .SegmentSize = 1428}, 45},
      {"VLAN-tagged IPv4 TCP", {.Vlan = true, .PayloadBytes = 2888, .SegmentSize = 1444}, 2},
      {"PSH, FIN and CWR", {.PayloadBytes = 5000, .TcpFlags = kFin | kPsh | kAck | kCwr}, 4},
      {"UDP GSO over IPv4", {.Udp = true, .PayloadBytes = 4000, .SegmentSize = 1200}, 4},
      {"UDP GSO over IPv6, VLAN", {.Ipv6 = true, .Udp = true, .Vlan = true, .PayloadBytes = 2500, .SegmentSize = 1000}, 3},
      {"one segment only", {.PayloadBytes = 100}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto built = BuildSuperFrame(c.Shape);
    const auto segments = Cut(built.Bytes, built.Offload);
    ASSERT_EQ(segments.size(), c.Segments);
    const std::uint8_t protocol = c.Shape.Udp ? 17 : 6;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& s = segments[i];
      const bool last = i + 1 == segments.size();
      // The last segment takes whatever remains; with 3000 bytes it is 3000 − 2896 = 104.
      const std::size_t chunk = last ? c.Shape.PayloadBytes - offset : c.Shape.SegmentSize;
      // built.Payload is the payload's offset, and so the total header length each segment
      // repeats.
      ASSERT_EQ(s.size(), built.Payload + chunk);
      EXPECT_LE(s.size(), 1514u);
      // Link and network headers but for the lengths, identification and checksum are the super-frame's.
      EXPECT_TRUE(std::equal(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(built.Network), built.Bytes.begin()));
      if (c.Shape.Ipv6) {
        // IPv6 payload length excludes the fixed 40-byte header but counts the transport header
        // and the chunk.
        EXPECT_EQ(At16(s, built.Network + 4), built.Payload - built.Network - 40 + chunk);
      } else {
        // IPv4 total length counts the IP header itself.
        EXPECT_EQ(At16(s, built.Network + 2), built.Payload - built.Network + chunk);
        // Each segment takes the next IPv4 identification, wrapping at 16 bits.
        EXPECT_EQ(At16(s, built.Network + 4), static_cast<std::uint16_t>(c.Shape.IpId + i));
      }
      if (c.Shape.Udp) {
        // The UDP length field covers its 8-byte header plus the chunk.
        EXPECT_EQ(At16(s, built.Transport + 4), 8 + chunk);
      } else {
        // The sequence advances by the payload already sent; the second segment of the 3000-byte
        // case starts at Sequence + 1448.
        EXPECT_EQ(At32(s, built.Transport + 4), static_cast<std::uint32_t>(c.Shape.Sequence + offset));
        const std::uint8_t flags = s[built.Transport + 13];
        // FIN and PSH appear only on the last segment, CWR only on the first, and ACK on every
        // segment.
        EXPECT_EQ(flags & (kFin | kPsh), last ? c.Shape.TcpFlags & (kFin | kPsh) : 0);
        EXPECT_EQ(flags & kCwr, i == 0 ? c.Shape.TcpFlags & kCwr : 0);
        EXPECT_EQ(flags & kAck, kAck);
        // Options travel in every segment.
        EXPECT_TRUE(std::equal(s.begin() + static_cast<std::ptrdiff_t>(built.Transport + 20),
                               s.begin() + static_cast<std::ptrdiff_t>(built.Payload),
                               built.Bytes.begin() + static_cast<std::ptrdiff_t>(built.Transport + 20)));
      }
      EXPECT_TRUE(PlainChecksumsValid(s, built.Network, built.Transport, c.Shape.Ipv6, protocol));
      // PayloadByte gives the expected byte at each payload offset, so this also checks that data
      // lands in the right order.
      for (std::size_t b = 0; b < chunk; ++b) ASSERT_EQ(s[built.Payload + b], PayloadByte(offset + b)) << b;
      offset += chunk;
    }
    EXPECT_EQ(offset, c.Shape.PayloadBytes);
  }
}

TEST(Segmentation, SuperFramesItCannotCutAreRefused) {
  const auto tcp4 = BuildSuperFrame({});
  const auto tcp6 = BuildSuperFrame({.Ipv6 = true});
  struct Case {
    const char* Name;
    std::vector<std::uint8_t> Frame;
    Offload Hints;
  };
  Offload noSize = tcp4.Offload;
  noSize.GsoSize = 0;
  Offload udpFragmentation = tcp4.Offload;
  udpFragmentation.GsoType = 3;  // VIRTIO_NET_HDR_GSO_UDP: IP fragmentation, not ours to do
  Offload wrongFamily = tcp6.Offload;
  wrongFamily.GsoType = kGsoTcpV4;
  // Forty bytes end inside the headers.
  std::vector<std::uint8_t> truncated(tcp4.Bytes.begin(), tcp4.Bytes.begin() + 40);
  std::vector<std::uint8_t> arp = tcp4.Bytes;
  // Overwrites the EtherType of the untagged frame with 0x0806, so the frame is no longer IP.
  arp[12] = 0x08;
  arp[13] = 0x06;
  const Case cases[] = {
      {"no segment size", tcp4.Bytes, noSize},
      {"UDP fragmentation offload", tcp4.Bytes, udpFragmentation},
      {"IPv6 frame said to be IPv4", tcp6.Bytes, wrongFamily},
      {"headers cut short", truncated, tcp4.Offload},
      {"not IP", arp, tcp4.Offload},
  };
  for (const auto& c : cases) EXPECT_FALSE(PlanSegments(c.Frame, c.Hints).has_value()) << c.Name;
}

// The buffer holds the headers plus 1000 payload bytes. Full 1448-byte segments do not fit and
// give 0, and index Count is out of range, which also gives 0.
TEST(Segmentation, ASegmentLargerThanTheRoomIsNotWritten) {
  const auto built = BuildSuperFrame({.PayloadBytes = 3000});
  const auto plan = PlanSegments(built.Bytes, built.Offload);
  ASSERT_TRUE(plan.has_value());
  std::vector<std::uint8_t> small(built.Payload + 1000);
  EXPECT_EQ(WriteSegment(*plan, built.Bytes, 0, small), 0u);
  EXPECT_EQ(WriteSegment(*plan, built.Bytes, plan->Count, small), 0u);
  // The last, short segment fits.
  EXPECT_EQ(WriteSegment(*plan, built.Bytes, 2, small), built.Payload + 104);
}

TEST(Segmentation, PartialChecksumWithoutSegmentationIsCompleted) {
  for (const bool udp : {false, true}) {
    for (const bool ipv6 : {false, true}) {
      SCOPED_TRACE(std::string(udp ? "UDP" : "TCP") + (ipv6 ? " over IPv6" : " over IPv4"));
      auto built = BuildSuperFrame({.Ipv6 = ipv6, .Udp = udp, .Vlan = true, .PayloadBytes = 1001});
      Offload hints = built.Offload;
      hints.GsoType = kGsoNone;
      hints.GsoSize = 0;
      // The built frame carries only a partial checksum, so clearing the GSO fields leaves a
      // request for checksum completion alone.
      EXPECT_FALSE(PlainChecksumsValid(built.Bytes, built.Network, built.Transport, ipv6, udp ? 17 : 6));
      ASSERT_TRUE(CompleteChecksum(built.Bytes, hints));
      EXPECT_TRUE(PlainChecksumsValid(built.Bytes, built.Network, built.Transport, ipv6, udp ? 17 : 6));
    }
  }
  auto built = BuildSuperFrame({.PayloadBytes = 10});
  Offload outside = built.Offload;
  // With the checksum start on the last byte, the transport header cannot fit inside the frame.
  outside.ChecksumStart = static_cast<std::uint16_t>(built.Bytes.size() - 1);
  EXPECT_FALSE(CompleteChecksum(built.Bytes, outside));
}

TEST(Segmentation, ChecksumSumAgreesWithAWordByWordSum) {
  // Every tail of the vector blocks and of the sixteen- and eight-byte turns, from an odd start
  // too, and all-ones bytes whose sums carry the most; with and without vector instructions.
  std::vector<std::uint8_t> bytes(1502);
  // Fills the buffer with a spread of byte values rather than a constant.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 151 + 7);
  const std::vector<std::uint8_t> ones(65536, 0xff);
  for (const auto sum : {&SumBytes, &SumBytesScalar}) {
    const char* which = sum == &SumBytes ? "SumBytes" : "SumBytesScalar";
    // The lengths straddle the 8-, 16-, 32-, 64- and 96-byte boundaries and also include common
    // frame sizes.
    for (const std::size_t length : {0u, 1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 24u, 31u, 33u, 63u, 64u, 65u, 95u,
                                     96u, 97u, 111u, 127u, 1448u, 1500u, 1501u}) {
      // A start of 1 moves the data off its alignment.
      for (const std::size_t start : {0u, 1u}) {
        const std::span<const std::uint8_t> part(bytes.data() + start, length);
        EXPECT_EQ(FoldSum(sum(part, 0)), PlainSum(part)) << which << ": " << length << " from " << start;
      }
      const std::span<const std::uint8_t> full(ones.data(), length);
      EXPECT_EQ(FoldSum(sum(full, 0)), PlainSum(full)) << which << ": " << length << " ones";
    }
    // All 65536 bytes of 0xff produce the largest possible total before folding.
    EXPECT_EQ(FoldSum(sum(ones, 0)), PlainSum(ones)) << which;
    // A partial sum carried in is added, as a pseudo-header's is.
    EXPECT_EQ(FoldSum(sum(std::span(bytes).first(200), 0x1234)), PlainSum(std::span(bytes).first(200), 0x1234)) << which;
  }
}

}  // namespace
}  // namespace driver::linux_binding
