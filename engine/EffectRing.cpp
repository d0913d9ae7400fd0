/*
 * Keeps the latest kCapacity effect samples in a circular array under one lock. tail_ is the
 * newest slot and count_ the number of valid samples; once full, each push overwrites the oldest.
 */
#include "engine/EffectRing.h"

namespace engine {

void TEffectRing::PushEffect(std::uint32_t sample) {
  platform::ScopedLock guard(lock_);
  tail_ = (tail_ + 1) % kCapacity;
  ring_[tail_] = sample;
  if (count_ == kCapacity)
    head_ = (head_ + 1) % kCapacity;  // full: the oldest is overwritten
  else
    ++count_;
}

void TEffectRing::Reset() {
  platform::ScopedLock guard(lock_);
  ring_.fill(0);
  head_ = 0;
  tail_ = -1;
  count_ = 0;
}

int TEffectRing::TakeSnapshot(Snapshot& into) const {
  into.fill(0);
  platform::ScopedLock guard(lock_);
  // Walks backwards from tail_; adding kCapacity keeps the index non-negative. For example, tail_
  // 2 and i 5 give slot 4093.
  for (int i = 0; i < count_; ++i) into[i] = ring_[(tail_ - i + kCapacity) % kCapacity];
  return count_;
}

int TEffectRing::Count() const {
  platform::ScopedLock guard(lock_);
  return count_;
}

}  // namespace engine
