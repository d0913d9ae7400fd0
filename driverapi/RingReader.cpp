#include "driverapi/RingReader.h"

#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "driverapi/SharedMemory.h"
#include "wire/PacketRing.h"

namespace driverapi {

namespace {

constexpr std::size_t kAreaLength = kRingSlotsOffset + RingReader::kSlotsPerArea * kRingSlotSize;
static_assert(RingSlots(kAreaLength) == RingReader::kSlotsPerArea);
constexpr std::size_t kHeaderSize = offsetof(PacketBuffer, Frame);

std::span<const std::uint8_t> BytesOf(const PacketBuffer& packet) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(&packet), UsedBytes(packet)};
}

// The owner or sequence number the daemon wrote into a frame's reserved words.
std::uint64_t Field(std::span<const std::uint8_t> bytes, std::size_t offset) noexcept {
  std::uint64_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}
// The daemon's write of one slot is a copy of 1566 bytes; waiting for it is short unless the
// daemon was preempted in between, and bounded in case it died there.
constexpr int kSpinsBeforeYield = 200;
constexpr int kMaxWaits = 100000;

}  // namespace

RingReader::~RingReader() {
  platform::ScopedLock guard(lock_);
  for (Area& area : areas_) ::munmap(area.Base, kAreaLength);
}

bool RingReader::Create() {
  std::vector<Area> made;
  bool ok = true;
  for (std::size_t i = 0; ok && i < kAreas; ++i) {
    Area area;
    area.Base = CreateSharedMemory("tsrapi-ring", kAreaLength, area.Memfd);
    ok = area.Base != nullptr;
    if (ok) made.push_back(std::move(area));
  }
  if (!ok) {
    for (Area& area : made) ::munmap(area.Base, kAreaLength);
    return false;
  }
  platform::ScopedLock guard(lock_);
  areas_ = std::move(made);
  return true;
}

std::size_t RingReader::AreaCount() const {
  platform::ScopedLock guard(lock_);
  return areas_.size();
}

int RingReader::AreaDescriptor(std::size_t index) const {
  platform::ScopedLock guard(lock_);
  return index < areas_.size() ? areas_[index].Memfd.get() : -1;
}

std::uint32_t RingReader::AreaLength() const noexcept { return static_cast<std::uint32_t>(kAreaLength); }

void RingReader::KeepAreas(std::size_t count) {
  platform::ScopedLock guard(lock_);
  while (areas_.size() > count) {
    ::munmap(areas_.back().Base, kAreaLength);
    areas_.pop_back();
  }
  // Once shared, the descriptors are not needed: the mappings hold the memory.
  for (Area& area : areas_) area.Memfd.reset();
}

void RingReader::Track(AdapterHandle adapter) {
  platform::ScopedLock guard(lock_);
  pending_.try_emplace(adapter);
}

void RingReader::Forget(AdapterHandle adapter) {
  platform::ScopedLock guard(lock_);
  pending_.erase(adapter);
}

void RingReader::Discard(AdapterHandle adapter) {
  platform::ScopedLock guard(lock_);
  const auto found = pending_.find(adapter);
  if (found != pending_.end()) found->second.Clear();
}

std::uint32_t RingReader::Read(AdapterHandle adapter, std::span<PacketBuffer* const> buffers) {
  platform::ScopedLock guard(lock_);
  std::uint32_t done = 0;
  const auto own = pending_.find(adapter);
  if (own != pending_.end()) {
    while (done < buffers.size() && !own->second.Empty()) {
      std::memcpy(buffers[done++], &own->second.Front(), UsedBytes(own->second.Front()));
      own->second.PopFront();
    }
  }
  if (done == buffers.size()) return done;

  for (Area& area : areas_) Drain(area.Base, adapter, buffers, done);
  if (held_.size() > kHeldLimit) {
    // The missing frame is not coming (its write was abandoned): go on after it.
    next_ = held_.begin()->first;
    while (!held_.empty() && held_.begin()->first == next_) {
      Place(BytesOf(held_.begin()->second), adapter, buffers, done);
      held_.erase(held_.begin());
      ++next_;
    }
  }
  return done;
}

void RingReader::PlaceInOrder(std::span<const std::uint8_t> bytes, AdapterHandle adapter,
                              std::span<PacketBuffer* const> buffers, std::uint32_t& done) {
  const std::uint64_t sequence = Field(bytes, kRingSequenceOffset);
  if (sequence < next_) return;  // already placed
  if (sequence > next_) {
    std::memcpy(&held_[sequence], bytes.data(), bytes.size());
    return;
  }
  Place(bytes, adapter, buffers, done);
  ++next_;
  while (!held_.empty() && held_.begin()->first == next_) {
    Place(BytesOf(held_.begin()->second), adapter, buffers, done);
    held_.erase(held_.begin());
    ++next_;
  }
}

void RingReader::Drain(std::uint8_t* ring, AdapterHandle adapter, std::span<PacketBuffer* const> buffers,
                       std::uint32_t& done) {
  auto lock = RingLock(ring);
  auto fill = RingFill(ring);
  // Nothing to take: the ring is left alone, so the daemon need not pass it over.
  if ((fill.load() & kRingCountMask) == 0) return;
  std::uint32_t expected = kRingFree;
  if (!lock.compare_exchange_strong(expected, kRingHeld)) return;
  std::size_t taken = 0;
  for (int waits = 0;;) {
    std::uint32_t current = fill.load();
    if ((current & kRingWriting) != 0 && waits < kMaxWaits) {
      if (++waits % kSpinsBeforeYield == 0) ::sched_yield();
      continue;
    }
    // Each frame is copied once, from its slot to where it goes: the slots are not written while
    // the ring is held, and the length is read once, so a slot cannot make a copy overrun.
    const std::size_t count = std::min<std::size_t>(current & kRingCountMask, kSlotsPerArea);
    for (; taken < count; ++taken) {
      const std::uint8_t* slot = RingSlot(ring, taken);
      std::uint32_t length;
      std::memcpy(&length, slot + offsetof(PacketBuffer, Length), sizeof length);
      PlaceInOrder({slot, kHeaderSize + std::min<std::size_t>(length, kMaxFrameSize)}, adapter, buffers, done);
    }
    // A write that began before the ring was held may still land: its frame is taken too.
    if (fill.compare_exchange_strong(current, 0) || waits >= kMaxWaits) {
      if (waits >= kMaxWaits) fill.store(0);
      break;
    }
  }
  lock.store(kRingFree);
}

void RingReader::Place(std::span<const std::uint8_t> bytes, AdapterHandle adapter,
                       std::span<PacketBuffer* const> buffers, std::uint32_t& done) {
  const AdapterHandle owner = Field(bytes, kRingAdapterOffset);
  if (owner == adapter && done < buffers.size()) {
    std::memcpy(buffers[done++], bytes.data(), bytes.size());
    return;
  }
  const auto waiting = pending_.find(owner);
  if (waiting == pending_.end() || waiting->second.Size() >= kPendingLimit) return;
  std::memcpy(&waiting->second.PushBack(), bytes.data(), bytes.size());
}

void RingReader::FrameQueue::PopFront() noexcept {
  head_ = head_ + 1 == slots_.size() ? 0 : head_ + 1;
  --size_;
}

PacketBuffer& RingReader::FrameQueue::PushBack() {
  if (size_ == slots_.size()) {
    // Full: twice the room, the waiting frames first in order. Rare after the first bursts.
    std::vector<PacketBuffer> grown(std::max<std::size_t>(64, 2 * slots_.size()));
    for (std::size_t i = 0; i < size_; ++i) {
      const PacketBuffer& frame = slots_[(head_ + i) % slots_.size()];
      std::memcpy(&grown[i], &frame, UsedBytes(frame));
    }
    slots_ = std::move(grown);
    head_ = 0;
  }
  ++size_;
  return slots_[(head_ + size_ - 1) % slots_.size()];
}

}  // namespace driverapi
