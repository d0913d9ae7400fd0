/*
 * Queues one adapter's frames for user mode. Buffers enter through Deliver and leave through
 * PopFront, Flush, Reset or destruction. Bulk removals move the list out under the lock and return
 * buffers to the pool after releasing it, and replaced events are likewise released outside the
 * lock.
 */
#include "driver/core/AdapterQueue.h"

#include <utility>

#include "driver/core/PacketPool.h"

namespace driver {

// Returns any still-queued buffers, so the pool must outlive the queue.
AdapterQueue::~AdapterQueue() { Flush(); }

void AdapterQueue::GiveBackAll(PacketQueue queue) noexcept {
  while (wire::PacketBuffer* packet = queue.PopFront()) pool_.GiveBack(packet);
}

void AdapterQueue::Deliver(wire::PacketBuffer* packet) noexcept {
  platform::ScopedLock guard(lock_);
  queue_.PushBack(packet);
  if (packetEvent_) SignalOrDefer(packetEvent_);
}

void AdapterQueue::SignalPacketEvent() noexcept {
  platform::ScopedLock guard(lock_);
  if (packetEvent_) SignalOrDefer(packetEvent_);
}

wire::PacketBuffer* AdapterQueue::PopFront() noexcept {
  platform::ScopedLock guard(lock_);
  return queue_.PopFront();
}

std::uint32_t AdapterQueue::Length() const noexcept {
  platform::ScopedLock guard(lock_);
  return queue_.Size();
}

void AdapterQueue::Flush() noexcept {
  PacketQueue taken;
  {
    platform::ScopedLock guard(lock_);
    // Moving the list out lets the pool calls run without lock_ held.
    taken = std::move(queue_);
  }
  GiveBackAll(std::move(taken));
}

void AdapterQueue::SetPacketEvent(EventRef event, std::uint64_t session) noexcept {
  platform::ScopedLock guard(lock_);
  // The previous event ends up in the parameter and is released after the guard.
  packetEvent_.swap(event);
  packetEventSession_ = session;
}

void AdapterQueue::SetFilterEvent(EventRef event, std::uint64_t session) noexcept {
  platform::ScopedLock guard(lock_);
  filterEvent_.swap(event);
  filterEventSession_ = session;
}

void AdapterQueue::DropEventsOf(std::uint64_t session) noexcept {
  // Declared before the guard, so they are destroyed after it, releasing dropped events outside
  // the lock.
  EventRef packetEvent, filterEvent;
  platform::ScopedLock guard(lock_);
  // Session 0 is the default registration, so it drops nothing.
  if (session == 0) return;
  if (packetEventSession_ == session) packetEvent_.swap(packetEvent);
  if (filterEventSession_ == session) filterEvent_.swap(filterEvent);
}

void AdapterQueue::SignalFilterEvent() noexcept {
  platform::ScopedLock guard(lock_);
  if (filterEvent_) filterEvent_->Signal();
}

void AdapterQueue::Reset() noexcept {
  PacketQueue taken;
  EventRef packetEvent, filterEvent;
  {
    platform::ScopedLock guard(lock_);
    taken = std::move(queue_);
    packetEvent_.swap(packetEvent);
    filterEvent_.swap(filterEvent);
  }
  GiveBackAll(std::move(taken));
}

}  // namespace driver
