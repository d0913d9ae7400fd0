#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/BufferQueue.h"
#include "platform/Clock.h"

namespace engine {

// A frame waiting in the latency queue. The enqueue time is the monotonic clock, finer than a
// millisecond; the delay is what Schedule chose. Trivially constructible, so reserved slots stay
// untouched memory until a frame uses them.
struct TLatencySimulationQueueItem {
  PacketBuffer Packet;
  AdapterHandle Adapter;
  TForwardRoute Route;
  std::int32_t Delay;  // ms
  platform::Clock::Monotonic::rep EnqueueTicks;
  TFrameStamp Stamp;

  platform::Clock::Monotonic::time_point EnqueueTime() const {
    return platform::Clock::Monotonic::time_point(platform::Clock::Monotonic::duration(EnqueueTicks));
  }
  platform::Clock::Monotonic::time_point Due() const { return EnqueueTime() + std::chrono::milliseconds(Delay); }
};

// The latency queue: one first-in-first-out line for both directions, without a limit. Its slots
// are a ring reserved at Start, so a waiting frame costs a copy and no allocation; the ring doubles
// only when more frames wait at once than ever before in the run. Not synchronised: LatencyLock
// guards it.
class TLatencyQueue {
 public:
  // Slots reserved at Start: address space, touched only as frames arrive.
  static constexpr std::size_t kReservedSlots = 16384;

  void Reserve(std::size_t slots);
  // Frees the slots and any frames still waiting.
  void Free() noexcept;

  bool Empty() const noexcept { return count_ == 0; }
  std::size_t Size() const noexcept { return count_; }
  std::size_t Capacity() const noexcept { return capacity_; }
  // The oldest frame; valid until the next Push or Pop.
  TLatencySimulationQueueItem& Head() noexcept { return items_[head_]; }
  void Push(const PacketBuffer& packet, AdapterHandle adapter, TForwardRoute route,
            platform::Clock::Monotonic::time_point enqueued, std::int32_t delay, const TFrameStamp& stamp = {});
  void Pop() noexcept;

 private:
  void Grow();

  std::unique_ptr<TLatencySimulationQueueItem[]> items_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace engine
