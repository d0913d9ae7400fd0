#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "driver/linux/Segment.h"

namespace driver::linux_binding {

// Consecutive frames of one TCP flow that are untouched consecutive segments travel to the kernel
// as one super-frame: one send and one trip through each stack instead of one per segment.
// Whatever else a client gives (a corrupted frame, a reordered or repeated segment, another flow,
// a gap, a lone frame) goes out as it is, and the order on the wire stays the client's.

// Most segments in one super-frame: a bound on the send's vector, well above the 45 segments of a
// 64 KiB super-frame at the Ethernet MSS.
inline constexpr std::size_t kMaxGluedSegments = 64;
// Room for a glued super-frame's headers: Ethernet, two VLAN tags, IPv6 or IPv4 with options,
// TCP with options.
inline constexpr std::size_t kMaxGluedHeader = 22 + 60 + 60;

// How many frames from `first` on can go as one super-frame: 1 when frames[first] goes alone.
// A run holds TCP segments with payload, equal headers but for what a segmenting card changes
// (IP length, identification counting up by one, IP checksum, sequence number, TCP checksum, PSH
// and FIN on the last), sequence numbers without a gap, every segment but the last of the first's
// size and none larger, and valid IP and TCP checksums on every frame.
std::size_t GluableRun(std::span<const std::span<const std::uint8_t>> frames, std::size_t first) noexcept;

// The headers of the super-frame made of `run` (a run GluableRun accepted, at least two frames),
// written to `out`, and the offload header that goes with it: segmentation with the first
// segment's size, the TCP checksum left partial (the pseudo-header sum in its field). The
// super-frame is these headers followed by every frame's payload in order. Returns the header
// length, 0 when `out` is too small or the frames no longer make a run of that header's length
// (their bytes changed since GluableRun looked).
std::size_t WriteGluedHeader(std::span<const std::span<const std::uint8_t>> run, std::span<std::uint8_t> out,
                             Offload& offload) noexcept;

// The payload of a frame of a run: what follows its headers.
std::span<const std::uint8_t> GluedPayload(std::span<const std::uint8_t> frame) noexcept;

}  // namespace driver::linux_binding
