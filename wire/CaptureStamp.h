#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "wire/Records.h"

// When a frame was captured (the kernel's arrival time, or the daemon's read of it when the kernel
// gave none), carried in the frame's header so that the client can count the frame's delay from
// then rather than from its own read. Bytes 0..7 of
// DriverReserved2 already carry the daemon's verdict and reserve fields, which leaves 8 bytes: a
// 16-bit marker and the low 48 bits of the CLOCK_MONOTONIC nanoseconds, both little-endian. 48
// bits wrap after about 78 hours, so the reader completes the value from a time of its own taken
// shortly after; a stamp of any age it would accept (seconds at most) comes back exact.
namespace wire {

inline constexpr std::size_t kCaptureStampAt = 8;  // within DriverReserved2: header offset 44
inline constexpr std::uint16_t kCaptureStampMarker = 0xC5A7;
inline constexpr int kCaptureStampBits = 48;
inline constexpr std::uint64_t kCaptureStampMask = (std::uint64_t{1} << kCaptureStampBits) - 1;
// On the way back the same field may say, under a marker of its own, when the engine meant to hand
// the frame back: the daemon measures from it how long frames take from there to the wire. A frame
// that follows the engine's last release only after a quiet spell finds every thread on its way
// asleep and takes several times as long as one in a stream; it carries the second marker, and its
// lag is measured and published apart.
inline constexpr std::uint16_t kReleaseStampMarker = 0x5E1E;
inline constexpr std::uint16_t kQuietReleaseStampMarker = 0x5E1F;
// The spell after which a release counts as quiet: longer than the daemon's frame loop keeps
// looking for more frames before it sleeps.
inline constexpr std::chrono::microseconds kQuietReleaseGap{200};

// Zero nanoseconds writes no stamp: the field is cleared, as for a frame of unknown time.
inline void StoreStamp(PacketBuffer& packet, std::uint16_t marker, std::uint64_t monotonicNs) noexcept {
  std::uint8_t* field = packet.DriverReserved2 + kCaptureStampAt;
  if (monotonicNs == 0) {
    for (int i = 0; i < 8; ++i) field[i] = 0;
    return;
  }
  const std::uint64_t value = (monotonicNs & kCaptureStampMask) | (std::uint64_t{marker} << kCaptureStampBits);
  for (int i = 0; i < 8; ++i) field[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The marker the field carries (0 when none): a look at two bytes, for a reader that would read the
// clock only for the frames that carry a stamp.
inline std::uint16_t StampMarker(const PacketBuffer& packet) noexcept {
  const std::uint8_t* top = packet.DriverReserved2 + kCaptureStampAt + kCaptureStampBits / 8;
  return static_cast<std::uint16_t>(top[0] | top[1] << 8);
}

// The stamped time, as the latest time not after `referenceNs` whose low 48 bits the stamp holds;
// none when the field carries another marker or none. A stamp written after the reference comes
// back about 78 hours old, which any age limit of the reader turns away.
inline std::optional<std::uint64_t> ReadStamp(const PacketBuffer& packet, std::uint16_t marker,
                                              std::uint64_t referenceNs) noexcept {
  const std::uint8_t* field = packet.DriverReserved2 + kCaptureStampAt;
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= std::uint64_t{field[i]} << (8 * i);
  if ((value >> kCaptureStampBits) != marker) return std::nullopt;
  const std::uint64_t age = (referenceNs - value) & kCaptureStampMask;
  if (age > referenceNs) return std::nullopt;
  return referenceNs - age;
}

inline void StoreCaptureStamp(PacketBuffer& packet, std::uint64_t monotonicNs) noexcept {
  StoreStamp(packet, kCaptureStampMarker, monotonicNs);
}
inline std::optional<std::uint64_t> CaptureStamp(const PacketBuffer& packet, std::uint64_t referenceNs) noexcept {
  return ReadStamp(packet, kCaptureStampMarker, referenceNs);
}

// CLOCK_MONOTONIC now, in the stamp's unit: std::chrono::steady_clock reads that clock on Linux,
// so the engine's real clock compares with it directly.
inline std::uint64_t MonotonicNowNs() noexcept {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace wire
