/*
 * Implements a ring of frame copies, with read and write indices that wrap modulo the capacity.
 * Reordering countdowns are stored as absolute values against a shared tick counter, so one Tick
 * ages every item at once.
 */
#include "engine/BufferQueue.h"

#include <cstddef>
#include <cstring>

namespace engine {

void CopyPacket(PacketBuffer& to, const PacketBuffer& from) noexcept {
  // Copies only as many bytes as UsedBytes reports for the source, not the whole record.
  std::memcpy(static_cast<void*>(&to), &from, driverapi::UsedBytes(from));
}

TBufferQueue::TBufferQueue(int capacity)
    : capacity_(capacity < 1 ? 1 : capacity), items_(new TBufferQueueItem[static_cast<std::size_t>(capacity_)]) {}

void TBufferQueue::Enqueue(const PacketBuffer& packet, AdapterHandle adapter, TForwardRoute route,
                           std::int64_t countdown, const TFrameStamp& stamp) {
  TBufferQueueItem& item = items_[write_];
  CopyPacket(item.Packet, packet);
  item.Adapter = adapter;
  item.Route = route;
  // Stored against the current tick count. For example, countdown 3 enqueued at tick 10 is stored
  // as 13; two ticks later HeadCountdown gives 13 - 12 = 1.
  item.Countdown = countdown + ticks_;
  item.Stamp = stamp;
  // Enqueue does no full check. A full ring would overwrite its head.
  write_ = (write_ + 1) % capacity_;
  ++count_;
}

void TBufferQueue::Dequeue(TBufferQueueItem& into) noexcept {
  const TBufferQueueItem& head = items_[read_];
  CopyPacket(into.Packet, head.Packet);
  into.Adapter = head.Adapter;
  into.Route = head.Route;
  into.Countdown = head.Countdown - ticks_;
  into.Stamp = head.Stamp;
  Drop();
}

void TBufferQueue::Drop() noexcept {
  read_ = (read_ + 1) % capacity_;
  --count_;
}

void TBufferQueue::Clear() noexcept {
  // ticks_ is left alone, since only the difference between a stored countdown and ticks_ is ever
  // read.
  read_ = write_ = count_ = 0;
}

}  // namespace engine
