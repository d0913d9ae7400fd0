/*
 * Lends fixed PacketBuffers from one array allocated at construction. A free stack of pointers
 * tracks the lent buffers, and a per-index mark records whether each came from the reserve. All
 * bookkeeping is under one lock, so only reserve-neutral normal takes change inNormalUse_.
 */
#include "driver/core/PacketPool.h"

#include <cassert>
#include <cstring>

#include "driver/core/PacketFields.h"

namespace driver {

PacketPool::PacketPool(std::size_t count)
    : count_(count), buffers_(std::make_unique<wire::PacketBuffer[]>(count)), takenFromReserve_(count, 0) {
  // free_ is guarded by lock_, so it is filled under the lock.
  platform::ScopedLock guard(lock_);
  free_.reserve(count);
  // Handed out from the back: the first buffers go first, which keeps a fresh pool's use compact.
  for (std::size_t i = count; i-- > 0;) free_.push_back(&buffers_[i]);
}

std::size_t PacketPool::IndexOf(const wire::PacketBuffer& packet) const noexcept {
  const auto index = static_cast<std::size_t>(&packet - buffers_.get());
  // Pointer difference from the array start; the assert catches a buffer not from this pool.
  assert(index < count_);
  return index;
}

wire::PacketBuffer* PacketPool::Take(bool reserve) noexcept {
  wire::PacketBuffer* packet;
  {
    platform::ScopedLock guard(lock_);
    if (free_.empty()) return nullptr;
    if (!reserve) {
      // Example with 2048 buffers: the floor is 204, so normal takes succeed until 1845 are in
      // normal use, and the next one is refused.
      if (count_ - inNormalUse_ < count_ / 10) return nullptr;
      ++inNormalUse_;
    }
    packet = free_.back();
    free_.pop_back();
    takenFromReserve_[IndexOf(*packet)] = reserve ? 1 : 0;
  }
  // The header is cleared outside the lock: the buffer is now held only by the caller.
  std::memset(static_cast<void*>(packet), 0, kPacketHeaderSize);
  packet->StaticFilterIndex = -1;
  if (reserve) StoreReserveField(*packet, 1);
  return packet;
}

wire::PacketBuffer* PacketPool::TakeNormal() noexcept { return Take(false); }

wire::PacketBuffer* PacketPool::TakeReserve() noexcept { return Take(true); }

void PacketPool::GiveBack(wire::PacketBuffer* packet) noexcept {
  platform::ScopedLock guard(lock_);
  // The mark set at take time decides the decrement, so a reserve buffer given back leaves the
  // normal count alone.
  if (takenFromReserve_[IndexOf(*packet)] == 0) --inNormalUse_;
  free_.push_back(packet);
}

std::size_t PacketPool::NormalFree() const noexcept {
  platform::ScopedLock guard(lock_);
  return count_ - inNormalUse_;
}

}  // namespace driver
