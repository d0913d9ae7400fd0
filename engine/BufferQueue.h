#pragma once

#include <cstdint>
#include <memory>

#include "engine/EngineTypes.h"

namespace engine {

// A frame waiting in one of the engine's queues: a copy of its record, the adapter it goes back
// to, its route, and the reordering countdown.
struct TBufferQueueItem {
  PacketBuffer Packet;
  AdapterHandle Adapter;
  TForwardRoute Route;
  std::int64_t Countdown;
  TFrameStamp Stamp;
};

// Copies the record header and the used bytes of the frame, not the whole 1566 bytes.
void CopyPacket(PacketBuffer& to, const PacketBuffer& from) noexcept;

// A fixed-capacity ring of frame copies. The storage is reserved at creation but left untouched,
// so an idle queue costs address space, not memory. The caller checks Count against Capacity
// before Enqueue. Not synchronised: the owner's lock guards it.
class TBufferQueue {
 public:
  explicit TBufferQueue(int capacity);

  int Capacity() const noexcept { return capacity_; }
  int Count() const noexcept { return count_; }
  bool Empty() const noexcept { return count_ == 0; }
  bool Full() const noexcept { return count_ >= capacity_; }

  void Enqueue(const PacketBuffer& packet, AdapterHandle adapter, TForwardRoute route, std::int64_t countdown = 0,
               const TFrameStamp& stamp = {});
  // The item at the head; valid until the next Enqueue or Dequeue.
  const TBufferQueueItem& Head() const noexcept { return items_[read_]; }
  std::int64_t HeadCountdown() const noexcept { return items_[read_].Countdown - ticks_; }
  // Copies the head out and removes it.
  void Dequeue(TBufferQueueItem& into) noexcept;
  void Drop() noexcept;
  // The item `offset` places behind the head, left in place; DropFront(n) then removes n items.
  TBufferQueueItem& At(int offset) noexcept { return items_[(read_ + offset) % capacity_]; }
  void DropFront(int n) noexcept {
    read_ = (read_ + n) % capacity_;
    count_ -= n;
  }
  void Clear() noexcept;
  // Decrements the countdown of every queued item by one. Kept as one shared offset, so a tick costs
  // the same however many frames wait.
  void Tick() noexcept { ++ticks_; }

 private:
  int capacity_;
  int read_ = 0;
  int write_ = 0;
  int count_ = 0;
  std::int64_t ticks_ = 0;
  std::unique_ptr<TBufferQueueItem[]> items_;
};

}  // namespace engine
