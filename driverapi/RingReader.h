#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "driverapi/Records.h"
#include "platform/FileDescriptor.h"
#include "platform/Lock.h"
#include "platform/ThreadSafety.h"

namespace driverapi {

// The client's side of the shared-memory rings (driverapi/PacketRing.h): the areas, made as sealed
// memfds for the daemon to map, and the reading of frames out of them.
//
// The rings hold the frames of every adapter at once; a read asks for one adapter's. Frames of
// another adapter that has a reader wait here for that reader's next read, and so do the reading
// adapter's frames beyond what its read asked for (at most kPendingLimit per adapter; beyond that
// they are lost as a full queue would lose them). Frames of adapters nobody reads here are dropped.
class RingReader {
 public:
  static constexpr std::size_t kAreas = 8;
  static constexpr std::size_t kSlotsPerArea = 512;
  // A pass takes what every ring holds, and only when the adapter has fewer frames waiting than
  // its read asks for: twice the rings' room never drops a frame of the reading adapter.
  static constexpr std::size_t kPendingLimit = 2 * kAreas * kSlotsPerArea;

  RingReader() = default;
  ~RingReader();
  RingReader(const RingReader&) = delete;
  RingReader& operator=(const RingReader&) = delete;

  // Makes the areas; false (and none kept) when the system refuses any.
  bool Create() EXCLUDES(lock_);
  std::size_t AreaCount() const EXCLUDES(lock_);
  // The memfd of area i and its length, to pass to the daemon.
  int AreaDescriptor(std::size_t index) const EXCLUDES(lock_);
  std::uint32_t AreaLength() const noexcept;
  // Keeps only the first `count` areas: the ones the daemon took.
  void KeepAreas(std::size_t count) EXCLUDES(lock_);

  // Reads go through the rings from now on.
  void Activate() noexcept { active_.store(true, std::memory_order_release); }
  bool Active() const noexcept { return active_.load(std::memory_order_acquire); }

  // Adapters with a reader; frames of others are dropped.
  void Track(AdapterHandle adapter) EXCLUDES(lock_);
  void Forget(AdapterHandle adapter) EXCLUDES(lock_);
  // Drops what waits for the adapter.
  void Discard(AdapterHandle adapter) EXCLUDES(lock_);

  // Fills buffers with the adapter's frames, oldest first; returns how many.
  std::uint32_t Read(AdapterHandle adapter, std::span<PacketBuffer* const> buffers) EXCLUDES(lock_);

 private:
  struct Area {
    platform::FileDescriptor Memfd;
    std::uint8_t* Base = nullptr;
  };

  // Frames waiting for their adapter's next read, oldest first. The storage is kept and reused, so
  // that a transfer's frames, most of which wait here, cost no allocation each.
  class FrameQueue {
   public:
    bool Empty() const noexcept { return size_ == 0; }
    std::size_t Size() const noexcept { return size_; }
    const PacketBuffer& Front() const noexcept { return slots_[head_]; }
    void PopFront() noexcept;
    // Room for one more at the back; what it holds is the caller's to write.
    PacketBuffer& PushBack();
    void Clear() noexcept { head_ = size_ = 0; }

   private:
    std::vector<PacketBuffer> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
  };

  // Places every frame of a ring, straight from its slots; `bytes` below are a frame's header and
  // frame bytes as a slot or a PacketBuffer holds them.
  void Drain(std::uint8_t* ring, AdapterHandle adapter, std::span<PacketBuffer* const> buffers, std::uint32_t& done)
      REQUIRES(lock_);
  void PlaceInOrder(std::span<const std::uint8_t> bytes, AdapterHandle adapter, std::span<PacketBuffer* const> buffers,
                    std::uint32_t& done) REQUIRES(lock_);
  void Place(std::span<const std::uint8_t> bytes, AdapterHandle adapter, std::span<PacketBuffer* const> buffers,
             std::uint32_t& done) REQUIRES(lock_);

  mutable platform::Lock lock_;
  std::vector<Area> areas_ GUARDED_BY(lock_);
  std::map<AdapterHandle, FrameQueue> pending_ GUARDED_BY(lock_);
  // Frames are placed strictly in the daemon's order. A frame of a later ring can be older than
  // one read before it, and a frame that landed in a ring just after the pass looked at that ring
  // is read by the next pass; the newer frames read before it wait here until it comes (or,
  // should it never come, until too many wait).
  static constexpr std::size_t kHeldLimit = 4096;
  std::uint64_t next_ GUARDED_BY(lock_) = 0;
  std::map<std::uint64_t, PacketBuffer> held_ GUARDED_BY(lock_);
  std::atomic<bool> active_{false};
};

}  // namespace driverapi
