/*
 * Decides which consecutive captured TCP frames can be sent as one super-frame, then builds that
 * super-frame's header and offload descriptor. GluableRun parses each frame with ReadSegment and
 * requires matching layout, contiguous sequence numbers, stepped IPv4 identification, equal
 * headers (SameHeaders) and valid checksums, with the costly checksum test last. WriteGluedHeader
 * runs on an accepted run. It recomputes every length from the frames themselves, copies the first
 * frame's headers, patches the IP length and checksum, carries the last frame's PSH and FIN, and
 * leaves the TCP checksum as a pseudo-header sum for segmentation. GluedPayload gives each frame's
 * bytes to append after that header.
 */
#include "driver/linux/Glue.h"

#include <cstring>
#include <optional>

#include "driver/linux/Checksum.h"
#include "driver/linux/FrameLayout.h"

namespace driver::linux_binding {
namespace {

// Bits of the TCP flags byte, which sits at offset 13 of the TCP header.
constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kSyn = 0x02;
constexpr std::uint8_t kRst = 0x04;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kUrg = 0x20;
constexpr std::uint8_t kCwr = 0x80;
// Bounds the IP length counted from the IP header. For IPv6 that length includes the 40 fixed
// bytes, so the payload-length field written later stays under it too.
constexpr std::size_t kMaxIpLength = 0xffff;

struct Segment {
  FrameLayout Layout;
  std::size_t PayloadBytes = 0;
  std::uint8_t Flags = 0;
};

// A TCP segment with payload that may be part of a run: no IPv4 fragment, the frame exactly as
// long as its IP packet (no Ethernet padding that would end up inside the super-frame).
std::optional<Segment> ReadSegment(std::span<const std::uint8_t> frame) noexcept {
  // No transportAt is given, so IPv6 extension headers are not walked; the check below then
  // refuses any IPv6 packet that has them.
  const auto layout = ReadLayout(frame);
  if (!layout || layout->Protocol != kProtocolTcp) return std::nullopt;
  const std::uint8_t* ip = frame.data() + layout->Network;
  std::size_t ipLength = 0;
  if (layout->Ipv6) {
    if (layout->Transport != layout->Network + 40) return std::nullopt;
    // The IPv6 payload length excludes the fixed header. Example: a field of 1440 gives ipLength
    // 1480, so with Network at 14 the frame must be exactly 1494 bytes.
    ipLength = 40 + std::size_t{Load16(ip + 4)};
  } else {
    // The mask covers More Fragments and the 13-bit fragment offset, so any fragment is refused
    // while Don't Fragment (0x4000) is allowed.
    if ((Load16(ip + 6) & 0x3fff) != 0) return std::nullopt;
    ipLength = Load16(ip + 2);
  }
  // The first test rejects trailing padding; the second rejects segments with no payload, such as
  // pure ACKs.
  if (layout->Network + ipLength != frame.size() || frame.size() <= layout->Payload) return std::nullopt;
  const std::uint8_t flags = frame[layout->Transport + 13];
  // ACK, ECE, PSH and FIN may be set; PSH and FIN are dealt with by the caller.
  if ((flags & (kSyn | kRst | kUrg | kCwr)) != 0) return std::nullopt;
  return Segment{*layout, frame.size() - layout->Payload, flags};
}

// Compares the half-open range [from, to) at the same offsets in both spans; both must be at least
// `to` bytes long.
bool SameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t from,
               std::size_t to) noexcept {
  return std::memcmp(a.data() + from, b.data() + from, to - from) == 0;
}

// Equal headers but for the fields a segmenting card writes per segment.
bool SameHeaders(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, const FrameLayout& l) noexcept {
  const std::size_t n = l.Network;
  const std::size_t t = l.Transport;
  if (!SameBytes(a, b, 0, n)) return false;
  if (l.Ipv6) {
    // Skips only bytes 4-5, the payload length.
    if (!SameBytes(a, b, n, n + 4) || !SameBytes(a, b, n + 6, t)) return false;
  } else {
    // Version to service type; flags and fragment to protocol; addresses and options.
    if (!SameBytes(a, b, n, n + 2) || !SameBytes(a, b, n + 6, n + 10) || !SameBytes(a, b, n + 12, t)) return false;
  }
  // Ports; acknowledgement number and header length; window; urgent pointer and options.
  return SameBytes(a, b, t, t + 4) && SameBytes(a, b, t + 8, t + 13) && SameBytes(a, b, t + 14, t + 16) &&
         SameBytes(a, b, t + 18, l.Payload);
}

// A ones'-complement sum that folds to 0xffff means the stored checksum is right. IPv6 has no
// header checksum, so only TCP is tested there. The TCP length is frame size minus Transport,
// which holds because ReadSegment made the frame end where the IP packet ends.
bool ChecksumsValid(std::span<const std::uint8_t> frame, const FrameLayout& layout) noexcept {
  const std::uint8_t* ip = frame.data() + layout.Network;
  if (!layout.Ipv6 && FoldSum(SumBytes({ip, layout.Transport - layout.Network})) != 0xffff) return false;
  const std::size_t addressBytes = layout.Ipv6 ? 16 : 4;
  // The source address is at offset 8 in IPv6 and 12 in IPv4; the destination follows it directly.
  const std::uint8_t* source = ip + (layout.Ipv6 ? 8 : 12);
  std::uint32_t sum = PseudoHeaderSum({source, addressBytes}, {source + addressBytes, addressBytes}, kProtocolTcp,
                                      static_cast<std::uint32_t>(frame.size() - layout.Transport));
  return FoldSum(SumBytes(frame.subspan(layout.Transport), sum)) == 0xffff;
}

// The sequence number is at TCP offset 4 and the identification at IPv4 offset 4.
std::uint32_t Sequence(std::span<const std::uint8_t> frame, const FrameLayout& layout) noexcept {
  return Load32(frame.data() + layout.Transport + 4);
}

std::uint16_t Identification(std::span<const std::uint8_t> frame, const FrameLayout& layout) noexcept {
  return Load16(frame.data() + layout.Network + 4);
}

}  // namespace

std::size_t GluableRun(std::span<const std::span<const std::uint8_t>> frames, std::size_t first) noexcept {
  // Also covers `first` at or past the end: a frame with no successor goes alone.
  if (first + 1 >= frames.size()) return 1;
  const std::span<const std::uint8_t> head = frames[first];
  const auto start = ReadSegment(head);
  // A head carrying PSH or FIN ends its burst, so nothing may follow it.
  if (!start || (start->Flags & (kPsh | kFin)) != 0) return 1;
  const FrameLayout& layout = start->Layout;
  // The head's payload size becomes the segment size every later frame is held to.
  const std::size_t size = start->PayloadBytes;
  bool headChecked = false;
  std::size_t count = 1;
  // This is the merged IP length so far, grown by each accepted payload and kept within
  // kMaxIpLength.
  std::size_t ipLength = head.size() - layout.Network;
  std::span<const std::uint8_t> previous = head;
  std::size_t previousBytes = size;
  while (first + count < frames.size() && count < kMaxGluedSegments) {
    const std::span<const std::uint8_t> next = frames[first + count];
    // Only a full-size segment may have another after it.
    if (previousBytes != size) break;
    const auto segment = ReadSegment(next);
    // With PSH and FIN masked off, the flags must equal the head's, which carries neither. Only
    // those two bits may differ, and only on the frame that ends the run.
    if (!segment || segment->Layout.Payload != layout.Payload || segment->Layout.Network != layout.Network ||
        segment->Layout.Transport != layout.Transport || segment->Layout.Ipv6 != layout.Ipv6 ||
        segment->PayloadBytes > size || (segment->Flags & ~(kPsh | kFin)) != start->Flags)
      break;
    // The comparison wraps modulo 2^32. Example: previous sequence 1000 carrying 1448 bytes means
    // the next must be 2448.
    if (Sequence(next, layout) != static_cast<std::uint32_t>(Sequence(previous, layout) + previousBytes)) break;
    // The increment wraps at 16 bits, so 0xffff must be followed by 0.
    if (!layout.Ipv6 &&
        Identification(next, layout) != static_cast<std::uint16_t>(Identification(previous, layout) + 1))
      break;
    if (ipLength + segment->PayloadBytes > kMaxIpLength) break;
    // Headers are compared with the head, not with the previous frame, so drift cannot build up
    // along the run.
    if (!SameHeaders(head, next, layout)) break;
    // The checksums last: the costliest test, and the one that keeps a damaged frame apart.
    if (!headChecked) {
      // A damaged head is not glued to anything, so it goes alone rather than ending the run at
      // one.
      if (!ChecksumsValid(head, layout)) return 1;
      headChecked = true;
    }
    if (!ChecksumsValid(next, layout)) break;
    ipLength += segment->PayloadBytes;
    previous = next;
    previousBytes = segment->PayloadBytes;
    ++count;
    // A segment with PSH or FIN is the last of its run.
    if ((segment->Flags & (kPsh | kFin)) != 0) break;
  }
  return count;
}

// The layout is read again from the frame itself; an unparseable frame yields an empty payload.
std::span<const std::uint8_t> GluedPayload(std::span<const std::uint8_t> frame) noexcept {
  const auto layout = ReadLayout(frame);
  return layout ? frame.subspan(layout->Payload) : std::span<const std::uint8_t>{};
}

std::size_t WriteGluedHeader(std::span<const std::span<const std::uint8_t>> run, std::span<std::uint8_t> out,
                             Offload& offload) noexcept {
  if (run.size() < 2) return 0;
  const auto layout = ReadLayout(run.front());
  if (!layout || layout->Payload > out.size()) return 0;
  // The frames may lie in memory the client still writes (its send area), so what GluableRun saw
  // may have changed since: every length used here is checked again against the frames' own.
  std::size_t payloadBytes = 0;
  for (const auto& frame : run) {
    if (frame.size() < layout->Payload) return 0;
    payloadBytes += frame.size() - layout->Payload;
  }
  // Example: 20-byte IPv4 and 20-byte TCP headers with three 1448-byte payloads give 40 + 4344 =
  // 4384.
  const std::size_t ipLength = layout->Payload - layout->Network + payloadBytes;
  if (ipLength > kMaxIpLength) return 0;
  std::memcpy(out.data(), run.front().data(), layout->Payload);

  std::uint8_t* ip = out.data() + layout->Network;
  if (layout->Ipv6) {
    Store16(ip + 4, static_cast<std::uint16_t>(ipLength - 40));
  } else {
    Store16(ip + 2, static_cast<std::uint16_t>(ipLength));
    // The checksum field is zeroed first so the new sum does not include the old value.
    Store16(ip + 10, 0);
    Store16(ip + 10, static_cast<std::uint16_t>(~FoldSum(SumBytes({ip, layout->Transport - layout->Network}))));
  }
  std::uint8_t* tcp = out.data() + layout->Transport;
  // GluableRun gave the head neither PSH nor FIN, so this ORs in only what the last frame carries.
  tcp[13] |= static_cast<std::uint8_t>(run.back()[layout->Transport + 13] & (kPsh | kFin));
  const std::size_t addressBytes = layout->Ipv6 ? 16 : 4;
  const std::uint8_t* source = ip + (layout->Ipv6 ? 8 : 12);
  // The kernel completes the checksum of each segment it cuts from the pseudo-header sum here.
  Store16(tcp + 16, FoldSum(PseudoHeaderSum({source, addressBytes}, {source + addressBytes, addressBytes},
                                            kProtocolTcp,
                                            static_cast<std::uint32_t>(layout->Payload - layout->Transport +
                                                                       payloadBytes))));

  // The descriptor is reset and then filled in. The segment size is the first frame's payload, and
  // the checksum is completed from the TCP header start at field offset 16.
  offload = Offload{};
  offload.Flags = kOffloadNeedsChecksum;
  offload.GsoType = layout->Ipv6 ? kGsoTcpV6 : kGsoTcpV4;
  offload.HeaderLength = static_cast<std::uint16_t>(layout->Payload);
  offload.GsoSize = static_cast<std::uint16_t>(run.front().size() - layout->Payload);
  offload.ChecksumStart = static_cast<std::uint16_t>(layout->Transport);
  offload.ChecksumOffset = 16;
  return layout->Payload;
}

}  // namespace driver::linux_binding
