#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "driver/linux/FrameLayout.h"

namespace driver::linux_binding {

// The values of the virtio_net_hdr fields this daemon uses (<linux/virtio_net.h> does not compile
// as C++).
inline constexpr std::uint8_t kOffloadNeedsChecksum = 1;
inline constexpr std::uint8_t kGsoNone = 0;
inline constexpr std::uint8_t kGsoTcpV4 = 1;
inline constexpr std::uint8_t kGsoTcpV6 = 4;
inline constexpr std::uint8_t kGsoUdpL4 = 5;
inline constexpr std::uint8_t kGsoEcn = 0x80;

// What the kernel says about a frame's offloads in the virtio_net_hdr that a packet socket with
// PACKET_VNET_HDR puts before it, in host order. ChecksumStart counts from the frame's first byte.
struct Offload {
  std::uint8_t Flags = 0;    // kOffloadNeedsChecksum or not
  std::uint8_t GsoType = 0;  // kGso..., the ECN bit included
  std::uint16_t HeaderLength = 0;
  std::uint16_t GsoSize = 0;
  std::uint16_t ChecksumStart = 0;
  std::uint16_t ChecksumOffset = 0;

  bool NeedsChecksum() const noexcept;
  bool IsSuperFrame() const noexcept;  // any segmentation type
};

// A super-frame (TCP over IPv4 or IPv6, or UDP with segmentation) and how it is cut: every segment
// carries SegmentPayload bytes of the payload except the last, which carries what is left.
struct SuperFrame {
  FrameLayout Layout;
  std::size_t SegmentPayload = 0;
  std::size_t PayloadBytes = 0;
  std::size_t Count = 0;
};

// The cut of a super-frame, or nothing for one this daemon cannot cut (an unknown segmentation
// type, headers that do not match it, no segment size).
std::optional<SuperFrame> PlanSegments(std::span<const std::uint8_t> frame, const Offload& offload) noexcept;

// Writes segment `index` of the plan into `out` as a complete frame, as a segmenting network card
// would send it: IP lengths and checksum, IPv4 identification counting up from the super-frame's,
// TCP sequence number, PSH and FIN only on the last segment, CWR only on the first, and a full
// transport checksum. Returns its length, or 0 when it does not fit `out`.
std::size_t WriteSegment(const SuperFrame& plan, std::span<const std::uint8_t> frame, std::size_t index,
                         std::span<std::uint8_t> out) noexcept;

// Completes a checksum the sender left partial (NeedsChecksum without segmentation): the field at
// ChecksumStart + ChecksumOffset holds the pseudo-header sum, the rest is summed here. False when
// the offsets lie outside the frame.
bool CompleteChecksum(std::span<std::uint8_t> frame, const Offload& offload) noexcept;

}  // namespace driver::linux_binding
