#pragma once

#include <cstdint>

#include "driver/core/EventHandle.h"
#include "driver/core/PacketQueue.h"
#include "wire/Records.h"
#include "platform/Lock.h"
#include "platform/ThreadSafety.h"

namespace driver {

class PacketPool;

// One adapter's frames waiting for user mode, and the two events registered on it. One lock
// guards the queue, its length and both events, so a client that registers an event and then
// asks for the queue length never misses a frame in between.
//
// Queued buffers are lent by the pool and go back to it when read, flushed, reset or when the
// queue is destroyed. Events are signalled under the lock; dropped ones are released after it.
class AdapterQueue {
 public:
  explicit AdapterQueue(PacketPool& pool) noexcept : pool_(pool) {}
  ~AdapterQueue();
  AdapterQueue(const AdapterQueue&) = delete;
  AdapterQueue& operator=(const AdapterQueue&) = delete;

  // Appends a normal pool buffer and signals the packet event.
  void Deliver(wire::PacketBuffer* packet) noexcept EXCLUDES(lock_);
  // For a frame delivered elsewhere (a shared-memory ring) that the reader must still hear of.
  void SignalPacketEvent() noexcept EXCLUDES(lock_);
  // The oldest frame, now owned by the caller, who gives it back to the pool; null when empty.
  wire::PacketBuffer* PopFront() noexcept EXCLUDES(lock_);
  std::uint32_t Length() const noexcept EXCLUDES(lock_);
  void Flush() noexcept EXCLUDES(lock_);

  // `session` registered the event; its close drops it (DropEventsOf).
  void SetPacketEvent(EventRef event, std::uint64_t session = 0) noexcept EXCLUDES(lock_);
  void SetFilterEvent(EventRef event, std::uint64_t session = 0) noexcept EXCLUDES(lock_);
  void DropEventsOf(std::uint64_t session) noexcept EXCLUDES(lock_);
  void SignalFilterEvent() noexcept EXCLUDES(lock_);
  // Flush and drop both events: what an adapter returns to when nobody uses it.
  void Reset() noexcept EXCLUDES(lock_);

 private:
  void GiveBackAll(PacketQueue queue) noexcept;

  PacketPool& pool_;
  mutable platform::Lock lock_;
  PacketQueue queue_ GUARDED_BY(lock_);
  EventRef packetEvent_ GUARDED_BY(lock_);
  EventRef filterEvent_ GUARDED_BY(lock_);
  std::uint64_t packetEventSession_ GUARDED_BY(lock_) = 0;
  std::uint64_t filterEventSession_ GUARDED_BY(lock_) = 0;
};

}  // namespace driver
