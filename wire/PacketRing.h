#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "wire/Records.h"

// A shared-memory packet ring as the daemon and tsrapi both see it: a fill word, a lock word, then
// PacketBuffer slots. The daemon writes frames into free slots; the client takes them all at once.
//
// Fill word: low 16 bits the number of filled slots, high 16 bits set while the daemon writes one.
// Lock word: kRingFree, kRingHeld while the client takes frames, kRingPassedOver when the daemon
// found the ring held and went on to the next one meanwhile.
namespace wire {

inline constexpr std::size_t kRingFillOffset = 0;
inline constexpr std::size_t kRingLockOffset = 4;
inline constexpr std::size_t kRingSlotsOffset = 8;
inline constexpr std::size_t kRingSlotSize = sizeof(PacketBuffer);
inline constexpr std::size_t kRingMaxSlots = 0xFFFF;  // the fill count has 16 bits
// In a slot, the first pointer field carries the frame's adapter handle and the second one the
// order in which the daemon wrote the frames: while the client holds one ring the daemon writes
// into the next, so frames of two rings read in one pass are put back in order by it.
inline constexpr std::size_t kRingAdapterOffset = 0;
inline constexpr std::size_t kRingSequenceOffset = 8;

inline constexpr std::uint32_t kRingCountMask = 0xFFFF;
inline constexpr std::uint32_t kRingWriting = 1u << 16;
inline constexpr std::uint32_t kRingFree = 0;
inline constexpr std::uint32_t kRingHeld = 1;
inline constexpr std::uint32_t kRingPassedOver = 2;

// Slots an area of `length` bytes holds; 0 when it cannot hold one or would hold more than the
// fill count can name (such areas are refused).
constexpr std::size_t RingSlots(std::size_t length) noexcept {
  if (length < kRingSlotsOffset + kRingSlotSize) return 0;
  const std::size_t slots = (length - kRingSlotsOffset) / kRingSlotSize;
  return slots > kRingMaxSlots ? 0 : slots;
}

// The shared-memory record of the map and add requests, 12 bytes. The address is the client's
// own; on this platform the area itself travels as a memfd beside the request.
#pragma pack(push, 1)
struct SharedMemoryRecord {
  std::uint64_t Address;
  std::uint32_t Length;
};
#pragma pack(pop)
static_assert(sizeof(SharedMemoryRecord) == 12);

// The two words of a mapped ring. The area starts page-aligned, so both are naturally aligned.
inline std::atomic_ref<std::uint32_t> RingFill(std::uint8_t* ring) noexcept {
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(ring + kRingFillOffset));
}
inline std::atomic_ref<std::uint32_t> RingLock(std::uint8_t* ring) noexcept {
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(ring + kRingLockOffset));
}
inline std::uint8_t* RingSlot(std::uint8_t* ring, std::size_t index) noexcept {
  return ring + kRingSlotsOffset + index * kRingSlotSize;
}

}  // namespace wire
