/*
 * Tests how consecutive TCP segments are glued back into one super-frame. Cut splits a built
 * super-frame into Ethernet-sized frames with PlanSegments and WriteSegment. Runs walks a frame
 * list with GluableRun to get the lengths of the runs that may be glued. RefreshChecksums
 * recomputes the IPv4 header and TCP checksums after an edit, so that only the intended change
 * differs. The tests glue runs with WriteGluedHeader and GluedPayload and compare the result with
 * the original, then check which edits, orders, frame kinds and sizes break or bound a run.
 */
#include "driver/linux/Glue.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/linux/Checksum.h"
#include "tests/driver_linux/SuperFrames.h"

namespace driver::linux_binding {
namespace {

using driver_linux_test::BuildSuperFrame;
using driver_linux_test::BuiltSuperFrame;
using driver_linux_test::PlainChecksumsValid;
using driver_linux_test::PlainSum;
using driver_linux_test::SuperFrameShape;
using Frames = std::vector<std::vector<std::uint8_t>>;

Frames Cut(const BuiltSuperFrame& built) {
  const auto plan = PlanSegments(built.Bytes, built.Offload);
  Frames segments;
  // A plan that fails gives an empty list here rather than failing the test.
  for (std::size_t i = 0; plan && i < plan->Count; ++i) {
    // Each segment is written into at most 1514 bytes and then shrunk to the length WriteSegment
    // returns.
    std::vector<std::uint8_t> out(1514);
    out.resize(WriteSegment(*plan, built.Bytes, i, out));
    EXPECT_FALSE(out.empty());
    segments.push_back(std::move(out));
  }
  return segments;
}

// The lengths of the runs the frames fall into, first to last.
std::vector<std::size_t> Runs(const Frames& frames) {
  std::vector<std::span<const std::uint8_t>> views(frames.begin(), frames.end());
  std::vector<std::size_t> runs;
  for (std::size_t at = 0; at < views.size();) {
    const std::size_t run = GluableRun(views, at);
    runs.push_back(run);
    // The loop advances only because GluableRun returns at least 1; a frame that glues with
    // nothing is a run of 1.
    at += run;
  }
  return runs;
}

void RefreshChecksums(std::vector<std::uint8_t>& f, const BuiltSuperFrame& built, bool ipv6) {
  const std::size_t n = built.Network;
  const std::size_t t = built.Transport;
  if (!ipv6) {
    // Bytes 10 and 11 of the IPv4 header are its checksum. They are zeroed, the header from
    // Network to Transport is summed, and the complement is stored.
    f[n + 10] = f[n + 11] = 0;
    const std::uint16_t ip = static_cast<std::uint16_t>(~PlainSum(std::span(f).subspan(n, t - n)));
    Store16(f.data() + n + 10, ip);
  }
  // Bytes 16 and 17 of the TCP header are its checksum.
  f[t + 16] = f[t + 17] = 0;
  const std::size_t addresses = ipv6 ? 32 : 8;
  // The pseudo-header sum covers both addresses, the protocol number 6 and the TCP length. The
  // addresses are 8 bytes from offset 12 in IPv4, or 32 bytes from offset 8 in IPv6. The TCP
  // length is everything from Transport to the end of the frame.
  const std::uint32_t pseudo = PlainSum(std::span(f).subspan(n + (ipv6 ? 8 : 12), addresses)) + 6u +
                               static_cast<std::uint32_t>(f.size() - t);
  Store16(f.data() + t + 16, static_cast<std::uint16_t>(~PlainSum(std::span(f).subspan(t), pseudo)));
}

TEST(Glue, SegmentsOfOneSuperFrameGlueBackIntoIt) {
  struct Case {
    const char* Name;
    SuperFrameShape Shape;
  };
  const Case cases[] = {
      {"IPv4", {.PayloadBytes = 64000}},
      {"IPv6", {.Ipv6 = true, .PayloadBytes = 30000, .SegmentSize = 1428}},
      {"VLAN tag, PSH and FIN on the last", {.Vlan = true, .PayloadBytes = 5000, .SegmentSize = 1444, .TcpFlags = 0x19}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto built = BuildSuperFrame(c.Shape);
    const Frames segments = Cut(built);
    ASSERT_GT(segments.size(), 1u);
    ASSERT_EQ(Runs(segments), std::vector<std::size_t>{segments.size()});

    std::vector<std::span<const std::uint8_t>> run(segments.begin(), segments.end());
    std::vector<std::uint8_t> header(kMaxGluedHeader);
    Offload hints;
    const std::size_t headerLength = WriteGluedHeader(run, header, hints);
    // The glued header's length equals the payload offset of the built super-frame, since both
    // hold all headers up to the TCP data.
    ASSERT_EQ(headerLength, built.Payload);
    std::vector<std::uint8_t> glued(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(headerLength));
    for (const auto& segment : run) {
      const auto payload = GluedPayload(segment);
      glued.insert(glued.end(), payload.begin(), payload.end());
    }
    // What the sender's stack handed over, byte for byte: lengths, flags, the pseudo-header sum
    // in the checksum field, and the offload header a sender gives with it.
    EXPECT_EQ(glued, built.Bytes);
    EXPECT_EQ(hints.Flags, built.Offload.Flags);
    EXPECT_EQ(hints.GsoType, built.Offload.GsoType);
    EXPECT_EQ(hints.GsoSize, built.Offload.GsoSize);
    EXPECT_EQ(hints.ChecksumStart, built.Offload.ChecksumStart);
    EXPECT_EQ(hints.ChecksumOffset, built.Offload.ChecksumOffset);
    EXPECT_EQ(hints.HeaderLength, built.Offload.HeaderLength);
    // And the kernel's cut of it gives the same segments again.
    EXPECT_EQ(Cut(BuiltSuperFrame{glued, hints, built.Network, built.Transport, built.Payload}), segments);
  }
}

TEST(Glue, AnythingButUntouchedConsecutiveSegmentsGoesAlone) {
  const auto built = BuildSuperFrame({.PayloadBytes = 10 * 1448});
  const Frames clean = Cut(built);
  ASSERT_EQ(clean.size(), 10u);
  const std::size_t t = built.Transport;
  const std::size_t n = built.Network;
  struct Case {
    const char* Name;
    std::function<void(Frames&)> Change;
    std::vector<std::size_t> Runs;
  };
  // Each case edits a copy of the ten clean segments and states the run lengths expected. A frame
  // whose checksum fails stands alone. A break in sequence or flow only ends the run before it.
  const Case cases[] = {
      {"untouched", [](Frames&) {}, {10}},
      {"payload corrupted in the fourth", [](Frames& f) { f[3][f[3].size() - 5] ^= 0x20; }, {3, 1, 6}},
      {"first corrupted", [](Frames& f) { f[0][f[0].size() - 1] ^= 0x01; }, {1, 9}},
      {"IP header corrupted in the fifth", [&](Frames& f) { f[4][n + 8] ^= 0x01; }, {4, 1, 5}},
      {"reordered", [](Frames& f) { std::swap(f[4], f[5]); }, {4, 1, 1, 4}},
      {"duplicated", [](Frames& f) { f.insert(f.begin() + 3, f[2]); }, {3, 8}},
      {"gap", [](Frames& f) { f.erase(f.begin() + 6); }, {6, 3}},
      {"another flow in between", [&](Frames& f) {
         auto other = Cut(BuildSuperFrame({.PayloadBytes = 1448, .SourcePort = 40001}));
         f.insert(f.begin() + 5, other[0]);
       }, {5, 1, 5}},
      {"PSH in the middle ends a run", [&](Frames& f) {
         // Byte 13 of the TCP header holds the flags. PSH on the third segment lets that segment
         // end its run, so the runs are 3 and 7.
         f[2][t + 13] |= 0x08;
         RefreshChecksums(f[2], built, false);
       }, {3, 7}},
      {"window changed from the sixth", [&](Frames& f) {
         for (std::size_t i = 5; i < f.size(); ++i) {
           // Byte 15 is the low byte of the TCP window. Changing it from the sixth segment on
           // gives two runs of five.
           f[i][t + 15] ^= 0x01;
           RefreshChecksums(f[i], built, false);
         }
       }, {5, 5}},
      {"IP identification not counting up", [&](Frames& f) {
         // Byte 5 is the low byte of the IPv4 identification. Flipping it breaks the count-up on
         // both sides of the eighth segment, which then stands alone.
         f[7][n + 5] ^= 0x10;
         RefreshChecksums(f[7], built, false);
       }, {7, 1, 2}},
      {"short segment before a full one", [&](Frames& f) {
         // The fourth segment is shortened, and its IPv4 total length and checksums are rewritten
         // to match. A short segment may end a run but may not come before a full one, giving runs
         // of 4 and 6.
         f[3].resize(f[3].size() - 100);
         Store16(f[3].data() + n + 2, static_cast<std::uint16_t>(f[3].size() - n));
         RefreshChecksums(f[3], built, false);
       }, {4, 6}},
      {"Ethernet padding after the IP packet", [](Frames& f) { f[8].push_back(0); }, {8, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Frames frames = clean;
    c.Change(frames);
    EXPECT_EQ(Runs(frames), c.Runs);
  }
}

TEST(Glue, FramesWithoutPayloadOrOfConnectionSetUpGoAlone) {
  const auto acks = Cut(BuildSuperFrame({.PayloadBytes = 0}));
  ASSERT_EQ(acks.size(), 1u);
  // The same pure ACK three times gives three runs of one, because frames without payload are
  // never glued.
  EXPECT_EQ(Runs({acks[0], acks[0], acks[0]}), (std::vector<std::size_t>{1, 1, 1}));
  const Frames syn = Cut(BuildSuperFrame({.PayloadBytes = 2896, .TcpFlags = 0x12}));
  EXPECT_EQ(Runs(syn), (std::vector<std::size_t>{1, 1}));
  const Frames udp = Cut(BuildSuperFrame({.Udp = true, .PayloadBytes = 4000, .SegmentSize = 1000}));
  EXPECT_EQ(Runs(udp), (std::vector<std::size_t>{1, 1, 1, 1}));
}

TEST(Glue, RunsStopAtTheSegmentLimitAndTheIpLength) {
  // 200 segments of 500 bytes: the segment bound cuts first.
  const Frames many = Cut(BuildSuperFrame({.PayloadBytes = 100000, .SegmentSize = 500}));
  // 100000 / 500 = 200 segments, cut at 64 per run: 64 + 64 + 64 + 8.
  EXPECT_EQ(Runs(many), (std::vector<std::size_t>{64, 64, 64, 8}));
  // 1448-byte segments: 45 fit in one IP packet of at most 65535 bytes (45 * 1448 + 52 = 65212).
  const Frames full = Cut(BuildSuperFrame({.PayloadBytes = 50 * 1448}));
  EXPECT_EQ(Runs(full), (std::vector<std::size_t>{45, 5}));
}

TEST(Glue, GluedIpv6HeaderCarriesTheWholeLength) {
  const auto built = BuildSuperFrame({.Ipv6 = true, .PayloadBytes = 4000, .SegmentSize = 1428});
  const Frames segments = Cut(built);
  std::vector<std::span<const std::uint8_t>> run(segments.begin(), segments.end());
  std::vector<std::uint8_t> header(kMaxGluedHeader);
  Offload hints;
  ASSERT_EQ(WriteGluedHeader(run, header, hints), built.Payload);
  // The IPv6 payload length at Network + 4 counts the 32-byte TCP header and all 4000 data bytes,
  // not just one segment's share.
  EXPECT_EQ(Load16(header.data() + built.Network + 4), 32 + 4000);
  EXPECT_EQ(hints.GsoType, kGsoTcpV6);
  // Each cut segment carries complete, valid checksums, unlike the pseudo-header sum left in a
  // glued header.
  for (const auto& s : segments) EXPECT_TRUE(PlainChecksumsValid(s, built.Network, built.Transport, true, 6));
  // A lone frame is no run to write.
  EXPECT_EQ(WriteGluedHeader(std::span(run).first(1), header, hints), 0u);
}

}  // namespace
}  // namespace driver::linux_binding
