#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "wire/Records.h"

// A connection's send area as the daemon and tsrapi both see it: the frames of unanswered batch
// sends travel here instead of inside the socket's messages, which then carry only their count
// (kFlagFromArea). That spares the socket's two copies of every frame and their buffers.
//
// The client writes a batch into the slots after the last it used, wrapping around, and then sends
// the batch's request; the daemon reads that many slots, in order, when it serves the request, sends
// the frames from where they lie, and once they are out publishes how many slots it has taken in
// all. The client never writes a slot the daemon
// has not taken: it sends a batch that does not fit inline instead. Only the daemon writes the
// taken word, and only the client the slots; neither trusts what the other wrote beyond that.
namespace wire {

inline constexpr std::size_t kSendTakenOffset = 0;  // 64-bit count of slots the daemon has taken
// 64-bit nanoseconds, written by the daemon only: the shortest time from release to the wire among
// the last window of frames that carried a release stamp (wire/CaptureStamp.h); 0 until a window
// was full. The engine hands delayed frames back that much ahead of their time.
inline constexpr std::size_t kSendLagOffset = 8;
// Likewise for the frames released after a quiet spell, but the median of their window: their lag
// scatters widely (threads woken from sleep, cold caches), and one led by the least would still
// reach the wire late by most of it.
inline constexpr std::size_t kSendQuietLagOffset = 16;
inline constexpr std::size_t kSendSlotsOffset = 64;
inline constexpr std::size_t kSendSlotSize = sizeof(PacketBuffer);
// The smallest area holds a whole batch; the largest is what the daemon maps at all.
inline constexpr std::size_t kSendMinSlots = kBatchSlots;
inline constexpr std::size_t kSendMaxSlots = 0xFFFF;

// Slots an area of `length` bytes holds; 0 when that is fewer than a batch or more than the most.
constexpr std::size_t SendSlots(std::size_t length) noexcept {
  if (length < kSendSlotsOffset) return 0;
  const std::size_t slots = (length - kSendSlotsOffset) / kSendSlotSize;
  return slots < kSendMinSlots || slots > kSendMaxSlots ? 0 : slots;
}

// The area starts page-aligned, so the word is naturally aligned.
inline std::atomic_ref<std::uint64_t> SendTaken(std::uint8_t* area) noexcept {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(area + kSendTakenOffset));
}
inline std::atomic_ref<std::uint64_t> SendLag(std::uint8_t* area) noexcept {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(area + kSendLagOffset));
}
inline std::atomic_ref<std::uint64_t> SendQuietLag(std::uint8_t* area) noexcept {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(area + kSendQuietLagOffset));
}
inline std::uint8_t* SendSlot(std::uint8_t* area, std::size_t slots, std::uint64_t position) noexcept {
  return area + kSendSlotsOffset + static_cast<std::size_t>(position % slots) * kSendSlotSize;
}

}  // namespace wire
