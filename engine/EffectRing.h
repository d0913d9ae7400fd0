#pragma once

#include <array>
#include <cstdint>

#include "platform/Lock.h"

namespace engine {

// Effect sample flags; the delay in milliseconds sits in the high 16 bits.
inline constexpr std::uint32_t kEffectLost = 0x01;
inline constexpr std::uint32_t kEffectDuplicated = 0x02;
inline constexpr std::uint32_t kEffectReordered = 0x04;
inline constexpr std::uint32_t kEffectCorrupted = 0x08;

// The last 4096 effect samples. Pushed from the engine's threads, read by the chart once a second;
// one short lock serialises both.
class TEffectRing {
 public:
  static constexpr int kCapacity = 4096;
  using Snapshot = std::array<std::uint32_t, kCapacity>;

  void PushEffect(std::uint32_t sample);
  void Reset();
  // Newest at index 0, oldest at count - 1, zeros after; returns count.
  int TakeSnapshot(Snapshot& into) const;
  int Count() const;

 private:
  mutable platform::Lock lock_;
  std::array<std::uint32_t, kCapacity> ring_ GUARDED_BY(lock_){};
  int head_ GUARDED_BY(lock_) = 0;
  int tail_ GUARDED_BY(lock_) = -1;
  int count_ GUARDED_BY(lock_) = 0;
};

}  // namespace engine
