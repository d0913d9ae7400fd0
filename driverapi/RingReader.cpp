#include "driverapi/RingReader.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "wire/PacketRing.h"

namespace driverapi {

namespace {

constexpr std::size_t kAreaLength = kRingSlotsOffset + RingReader::kSlotsPerArea * kRingSlotSize;
static_assert(RingSlots(kAreaLength) == RingReader::kSlotsPerArea);
constexpr std::size_t kHeaderSize = offsetof(PacketBuffer, Frame);
// The daemon's write of one slot is a copy of 1566 bytes; waiting for it is short unless the
// daemon was preempted in between, and bounded in case it died there.
constexpr int kSpinsBeforeYield = 200;
constexpr int kMaxWaits = 100000;

std::uint8_t* MapArea(int fd) {
  void* base = ::mmap(nullptr, kAreaLength, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return base == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(base);
}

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
    area.Memfd = platform::FileDescriptor(::memfd_create("tsrapi-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    // Sealed against shrinking and growing: the daemon maps exactly this size and relies on it.
    ok = area.Memfd && ::ftruncate(area.Memfd.get(), static_cast<off_t>(kAreaLength)) == 0 &&
         ::fcntl(area.Memfd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0 &&
         (area.Base = MapArea(area.Memfd.get())) != nullptr;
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
  if (found != pending_.end()) found->second.clear();
}

std::uint32_t RingReader::Read(AdapterHandle adapter, std::span<PacketBuffer* const> buffers) {
  platform::ScopedLock guard(lock_);
  std::uint32_t done = 0;
  const auto own = pending_.find(adapter);
  if (own != pending_.end()) {
    while (done < buffers.size() && !own->second.empty()) {
      std::memcpy(buffers[done++], &own->second.front(), UsedBytes(own->second.front()));
      own->second.pop_front();
    }
  }
  if (done == buffers.size()) return done;

  if (taken_.size() < areas_.size() * kSlotsPerArea) taken_.resize(areas_.size() * kSlotsPerArea);
  takenCount_ = 0;
  for (Area& area : areas_) Drain(area.Base);
  for (std::size_t i = 0; i < takenCount_; ++i) PlaceInOrder(taken_[i], adapter, buffers, done);
  if (held_.size() > kHeldLimit) {
    // The missing frame is not coming (its write was abandoned): go on after it.
    next_ = held_.begin()->first;
    while (!held_.empty() && held_.begin()->first == next_) {
      Place(held_.begin()->second, adapter, buffers, done);
      held_.erase(held_.begin());
      ++next_;
    }
  }
  return done;
}

void RingReader::PlaceInOrder(const PacketBuffer& packet, AdapterHandle adapter, std::span<PacketBuffer* const> buffers,
                              std::uint32_t& done) {
  const std::uint64_t sequence = packet.DriverReserved[1];
  if (sequence < next_) return;  // already placed
  if (sequence > next_) {
    std::memcpy(&held_[sequence], &packet, UsedBytes(packet));
    return;
  }
  Place(packet, adapter, buffers, done);
  ++next_;
  while (!held_.empty() && held_.begin()->first == next_) {
    Place(held_.begin()->second, adapter, buffers, done);
    held_.erase(held_.begin());
    ++next_;
  }
}

void RingReader::Drain(std::uint8_t* ring) {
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
    const std::size_t count = std::min<std::size_t>(current & kRingCountMask, kSlotsPerArea);
    for (; taken < count && takenCount_ < taken_.size(); ++taken) {
      const std::uint8_t* slot = RingSlot(ring, taken);
      std::uint32_t length;
      std::memcpy(&length, slot + offsetof(PacketBuffer, Length), sizeof length);
      std::memcpy(&taken_[takenCount_++], slot, kHeaderSize + std::min<std::size_t>(length, kMaxFrameSize));
    }
    // A write that began before the ring was held may still land: its frame is taken too.
    if (fill.compare_exchange_strong(current, 0) || waits >= kMaxWaits) {
      if (waits >= kMaxWaits) fill.store(0);
      break;
    }
  }
  lock.store(kRingFree);
}

void RingReader::Place(const PacketBuffer& packet, AdapterHandle adapter, std::span<PacketBuffer* const> buffers,
                       std::uint32_t& done) {
  const AdapterHandle owner = packet.DriverReserved[0];
  if (owner == adapter && done < buffers.size()) {
    std::memcpy(buffers[done++], &packet, UsedBytes(packet));
    return;
  }
  const auto waiting = pending_.find(owner);
  if (waiting == pending_.end() || waiting->second.size() >= kPendingLimit) return;
  std::memcpy(&waiting->second.emplace_back(), &packet, UsedBytes(packet));
}

}  // namespace driverapi
