#include "driver/core/SharedRings.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "wire/PacketRing.h"

namespace driver {

namespace {

using wire::kRingCountMask;
using wire::kRingFree;
using wire::kRingHeld;
using wire::kRingPassedOver;
using wire::kRingWriting;

constexpr int kAttemptsPerRing = 4;

}  // namespace

wire::NtStatus SharedRings::Attach(std::size_t index, std::shared_ptr<SharedArea> area, std::uint32_t length) {
  const std::size_t slots = wire::RingSlots(length);
  if (!area || slots == 0 || area->Bytes().size() < length) return wire::STATUS_INVALID_PARAMETER;
  Ring& ring = rings_[index];
  ring.Base = area->Bytes().data();
  ring.Slots = slots;
  ring.Area = std::move(area);
  count_ = index + 1;
  return wire::STATUS_SUCCESS;
}

wire::NtStatus SharedRings::MapFirst(Owner owner, std::shared_ptr<SharedArea> area, std::uint32_t length) {
  platform::ScopedLock guard(lock_);
  if (owner_.load() != 0 || owner == 0) return wire::STATUS_ADDRESS_ALREADY_EXISTS;
  const wire::NtStatus status = Attach(0, std::move(area), length);
  if (status == wire::STATUS_SUCCESS) {
    owner_.store(owner, std::memory_order_release);
    sequence_ = 0;  // the new owner counts from the start
  }
  return status;
}

wire::NtStatus SharedRings::Add(Owner owner, std::shared_ptr<SharedArea> area, std::uint32_t length) {
  platform::ScopedLock guard(lock_);
  const Owner current = owner_.load();
  if (current == 0 || owner != current || count_ >= kMaxAreas) return wire::STATUS_ADDRESS_ALREADY_EXISTS;
  return Attach(count_, std::move(area), length);
}

void SharedRings::Release(Owner owner) noexcept {
  std::array<Ring, kMaxAreas> released;
  {
    platform::ScopedLock guard(lock_);
    if (owner == 0 || owner != owner_.load()) return;
    owner_.store(0, std::memory_order_release);
    for (std::size_t i = 0; i < count_; ++i) {
      // A ring still held by the client would never be written again: it is let go unlocked.
      wire::RingLock(rings_[i].Base).store(kRingFree);
      wire::RingFill(rings_[i].Base).store(0);
      released[i] = std::exchange(rings_[i], Ring{});
    }
    count_ = 0;
  }
  // Unmapped outside the lock; the frame path no longer reaches these rings.
}

std::size_t SharedRings::AreaCount() const {
  platform::ScopedLock guard(lock_);
  return count_;
}

bool SharedRings::DeliverInto(Ring& ring, wire::AdapterHandle adapter, std::uint64_t sequence,
                              const wire::PacketBuffer& header, std::span<const std::uint8_t> frame) noexcept {
  auto fill = wire::RingFill(ring.Base);
  auto lock = wire::RingLock(ring.Base);
  // Bounded: a client that keeps flipping its words cannot hold the frame path here.
  for (int attempt = 0; attempt < kAttemptsPerRing; ++attempt) {
    if (lock.load() == kRingFree) {
      std::uint32_t expected = fill.load();
      const std::uint32_t count = expected & kRingCountMask;
      if (count >= ring.Slots) return false;  // full: the next ring
      if (fill.compare_exchange_strong(expected, kRingWriting | (count + 1))) {
        std::uint8_t* slot = wire::RingSlot(ring.Base, count);
        // The header and the frame's bytes; the rest of the slot is never read.
        std::memcpy(slot, &header, offsetof(wire::PacketBuffer, Frame));
        if (!frame.empty()) std::memcpy(slot + offsetof(wire::PacketBuffer, Frame), frame.data(), frame.size());
        const std::uint64_t handle = adapter;
        std::memcpy(slot + wire::kRingAdapterOffset, &handle, sizeof handle);
        std::memcpy(slot + wire::kRingSequenceOffset, &sequence, sizeof sequence);
        std::uint32_t writing = kRingWriting | (count + 1);
        if (fill.compare_exchange_strong(writing, count + 1)) return true;
      }
    }
    // The client holds the ring (or changed it under us): tell it that it was passed over. Only a
    // ring found free again is tried once more.
    std::uint32_t held = kRingHeld;
    if (lock.compare_exchange_strong(held, kRingPassedOver) || held != kRingFree) return false;
  }
  return false;
}

bool SharedRings::Deliver(wire::AdapterHandle adapter, const wire::PacketBuffer& header,
                          std::span<const std::uint8_t> frame) noexcept {
  // A frame longer than a slot would overrun it.
  if (frame.size() > wire::kMaxFrameSize) return false;
  platform::ScopedLock guard(lock_);
  for (std::size_t i = 0; i < count_; ++i) {
    if (DeliverInto(rings_[i], adapter, sequence_, header, frame)) {
      ++sequence_;
      return true;
    }
  }
  return false;
}

}  // namespace driver
