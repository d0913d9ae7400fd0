/*
 * Keeps waiting latency frames in a ring of slots. Push writes after the last waiting frame, and
 * Pop moves the head past the oldest, which must exist. A full ring grows before a push, so Push
 * works even without Reserve.
 */
#include "engine/LatencyQueue.h"

#include <algorithm>
#include <type_traits>

namespace engine {

// make_unique_for_overwrite leaves trivially constructible slots unwritten, so reserved memory
// stays untouched until used.
static_assert(std::is_trivially_default_constructible_v<TLatencySimulationQueueItem>,
              "reserved slots must not be written before use");

void TLatencyQueue::Reserve(std::size_t slots) {
  items_ = std::make_unique_for_overwrite<TLatencySimulationQueueItem[]>(slots);
  capacity_ = slots;
  head_ = count_ = 0;
}

void TLatencyQueue::Free() noexcept {
  items_.reset();
  capacity_ = head_ = count_ = 0;
}

void TLatencyQueue::Push(const PacketBuffer& packet, AdapterHandle adapter, TForwardRoute route,
                         platform::Clock::Monotonic::time_point enqueued, std::int32_t delay,
                         const TFrameStamp& stamp) {
  if (count_ == capacity_) Grow();
  // The slot wraps: with head 60, count 10 and capacity 64, the frame goes to slot 6.
  TLatencySimulationQueueItem& item = items_[(head_ + count_) % capacity_];
  CopyPacket(item.Packet, packet);
  item.Adapter = adapter;
  item.Route = route;
  item.Delay = delay;
  item.EnqueueTicks = enqueued.time_since_epoch().count();
  item.Stamp = stamp;
  ++count_;
}

void TLatencyQueue::Pop() noexcept {
  head_ = (head_ + 1) % capacity_;
  --count_;
}

void TLatencyQueue::Grow() {
  // The capacity doubles, from 64 when empty: 16384 becomes 32768.
  const std::size_t larger = std::max<std::size_t>(capacity_ * 2, 64);
  auto items = std::make_unique_for_overwrite<TLatencySimulationQueueItem[]>(larger);
  // Copies oldest first into slots 0 upward, so the order is kept and the head restarts at 0.
  for (std::size_t k = 0; k < count_; ++k) {
    const TLatencySimulationQueueItem& from = items_[(head_ + k) % capacity_];
    TLatencySimulationQueueItem& to = items[k];
    CopyPacket(to.Packet, from.Packet);
    to.Adapter = from.Adapter;
    to.Route = from.Route;
    to.Delay = from.Delay;
    to.EnqueueTicks = from.EnqueueTicks;
    to.Stamp = from.Stamp;
  }
  items_ = std::move(items);
  capacity_ = larger;
  head_ = 0;
}

}  // namespace engine
