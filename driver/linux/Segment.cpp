/*
 * Cuts the super-frames a packet socket hands over with a virtio_net_hdr into wire-size frames,
 * and completes partial checksums. PlanSegments checks the segmentation type against the frame's
 * parsed layout and works out the segment count. WriteSegment then builds one segment per index
 * from that plan and the same frame: the headers, one chunk of payload, and rewritten lengths,
 * IPv4 identification, TCP sequence and flags, and checksums. CompleteChecksum serves frames that
 * need only their checksum finished.
 */
#include "driver/linux/Segment.h"

#include <algorithm>
#include <cstring>

#include "driver/linux/Checksum.h"

namespace driver::linux_binding {
namespace {

constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kCwr = 0x80;

std::uint8_t GsoKind(const Offload& offload) noexcept {
  // The ECN bit is masked off so that the kind compares against the plain types; 0x81 becomes
  // kGsoTcpV4.
  return static_cast<std::uint8_t>(offload.GsoType & ~kGsoEcn);
}

// The transport checksum of a frame whose headers and payload are in place, its field zeroed first.
std::uint16_t TransportChecksum(std::span<const std::uint8_t> frame, const FrameLayout& layout) noexcept {
  const std::uint8_t* ip = frame.data() + layout.Network;
  const std::size_t addressBytes = layout.Ipv6 ? 16 : 4;
  // The source address sits at byte 8 of an IPv6 header and byte 12 of an IPv4 one, and the
  // destination follows it directly.
  const std::uint8_t* source = ip + (layout.Ipv6 ? 8 : 12);
  const std::size_t transportLength = frame.size() - layout.Transport;
  std::uint32_t sum = PseudoHeaderSum({source, addressBytes}, {source + addressBytes, addressBytes}, layout.Protocol,
                                      static_cast<std::uint32_t>(transportLength));
  sum = SumBytes(frame.subspan(layout.Transport), sum);
  return static_cast<std::uint16_t>(~FoldSum(sum));
}

}  // namespace

bool Offload::NeedsChecksum() const noexcept { return (Flags & kOffloadNeedsChecksum) != 0; }

bool Offload::IsSuperFrame() const noexcept { return GsoKind(*this) != kGsoNone; }

std::optional<SuperFrame> PlanSegments(std::span<const std::uint8_t> frame, const Offload& offload) noexcept {
  const std::uint8_t kind = GsoKind(offload);
  std::uint8_t protocol = 0;
  bool ipv6 = false;
  switch (kind) {
    case kGsoTcpV4:
      protocol = kProtocolTcp;
      break;
    case kGsoTcpV6:
      protocol = kProtocolTcp;
      ipv6 = true;
      break;
    case kGsoUdpL4:
      protocol = kProtocolUdp;
      break;
    default:
      return std::nullopt;
  }
  if (offload.GsoSize == 0) return std::nullopt;
  // ChecksumStart is passed as the transport offset only when the checksum flag makes it
  // meaningful; otherwise ReadLayout gets 0.
  const std::size_t transportAt = offload.NeedsChecksum() ? offload.ChecksumStart : 0;
  const auto layout = ReadLayout(frame, transportAt, protocol);
  // UDP segmentation has one type for both IP versions, so the version is checked only for TCP.
  if (!layout || layout->Protocol != protocol || (kind != kGsoUdpL4 && layout->Ipv6 != ipv6))
    return std::nullopt;
  SuperFrame plan;
  plan.Layout = *layout;
  plan.SegmentPayload = offload.GsoSize;
  plan.PayloadBytes = frame.size() - layout->Payload;
  // Rounds up: 3000 payload bytes with GsoSize 1448 give (3000 + 1447) / 1448 = 3 segments of
  // 1448, 1448 and 104 bytes. An empty payload still gives one segment.
  plan.Count = std::max<std::size_t>(1, (plan.PayloadBytes + plan.SegmentPayload - 1) / plan.SegmentPayload);
  return plan;
}

std::size_t WriteSegment(const SuperFrame& plan, std::span<const std::uint8_t> frame, std::size_t index,
                         std::span<std::uint8_t> out) noexcept {
  const FrameLayout& layout = plan.Layout;
  if (index >= plan.Count) return 0;
  const std::size_t offset = index * plan.SegmentPayload;
  const std::size_t chunk = std::min(plan.SegmentPayload, plan.PayloadBytes - offset);
  const std::size_t length = layout.Payload + chunk;
  if (length > out.size()) return 0;
  std::memcpy(out.data(), frame.data(), layout.Payload);
  std::memcpy(out.data() + layout.Payload, frame.data() + layout.Payload + offset, chunk);

  std::uint8_t* ip = out.data() + layout.Network;
  if (layout.Ipv6) {
    // The IPv6 payload length leaves out the 40-byte fixed header.
    Store16(ip + 4, static_cast<std::uint16_t>(length - layout.Network - 40));
  } else {
    const std::size_t headerBytes = layout.Transport - layout.Network;
    Store16(ip + 2, static_cast<std::uint16_t>(length - layout.Network));
    // The identification counts up by the segment's index and wraps at 16 bits.
    Store16(ip + 4, static_cast<std::uint16_t>(Load16(ip + 4) + index));
    // The checksum field is zeroed before summing, because the sum covers it.
    Store16(ip + 10, 0);
    Store16(ip + 10, static_cast<std::uint16_t>(~FoldSum(SumBytes({ip, headerBytes}))));
  }

  std::uint8_t* transport = out.data() + layout.Transport;
  const std::span<const std::uint8_t> segment(out.data(), length);
  if (layout.Protocol == kProtocolTcp) {
    // Each segment's sequence number moves on by the payload bytes before it.
    Store32(transport + 4, static_cast<std::uint32_t>(Load32(transport + 4) + offset));
    // Byte 13 of the TCP header holds the flags.
    if (index + 1 != plan.Count) transport[13] &= static_cast<std::uint8_t>(~(kFin | kPsh));
    if (index != 0) transport[13] &= static_cast<std::uint8_t>(~kCwr);
    Store16(transport + 16, 0);
    Store16(transport + 16, TransportChecksum(segment, layout));
  } else {
    Store16(transport + 4, static_cast<std::uint16_t>(length - layout.Transport));
    Store16(transport + 6, 0);
    const std::uint16_t sum = TransportChecksum(segment, layout);
    // A computed 0 goes out as all ones, since 0 in the UDP field means no checksum.
    Store16(transport + 6, sum == 0 ? 0xffff : sum);
  }
  return length;
}

bool CompleteChecksum(std::span<std::uint8_t> frame, const Offload& offload) noexcept {
  const std::size_t start = offload.ChecksumStart;
  const std::size_t field = start + offload.ChecksumOffset;
  if (start >= frame.size() || field + 2 > frame.size()) return false;
  // The field already holds the pseudo-header sum, so summing from start to the frame's end yields
  // the full checksum.
  auto sum = static_cast<std::uint16_t>(~FoldSum(SumBytes(frame.subspan(start))));
  // UDP alone gives 0 the meaning "no checksum"; its computed 0 is sent as all ones.
  if (offload.ChecksumOffset == 6 && sum == 0) sum = 0xffff;
  Store16(frame.data() + field, sum);
  return true;
}

}  // namespace driver::linux_binding
