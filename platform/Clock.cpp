/*
 * Provides the real clocks through one shared SystemClock, and a ManualClock whose times change
 * only through Advance.
 */
#include "platform/Clock.h"

namespace platform {

namespace {

class SystemClock final : public Clock {
 public:
  Monotonic::time_point Now() const override { return Monotonic::now(); }
  Wall::time_point WallNow() const override { return Wall::now(); }
  // std::chrono::steady_clock is CLOCK_MONOTONIC on Linux.
  bool SharesCaptureClock() const override { return true; }
};

}  // namespace

const Clock& Clock::System() {
  // A function-local static is built once on first use, safely across threads, and lives until
  // exit.
  static const SystemClock clock;
  return clock;
}

// Wall time is kept as nanoseconds since the epoch in an atomic, while the monotonic count starts
// at zero.
ManualClock::ManualClock(Wall::time_point wall)
    : wallNs_(std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count()) {}

Clock::Monotonic::time_point ManualClock::Now() const {
  return Monotonic::time_point(std::chrono::nanoseconds(monotonicNs_.load()));
}

Clock::Wall::time_point ManualClock::WallNow() const {
  return Wall::time_point(std::chrono::duration_cast<Wall::duration>(std::chrono::nanoseconds(wallNs_.load())));
}

// The two counts are updated separately, so a concurrent reader may see one advanced before the
// other.
void ManualClock::Advance(std::chrono::nanoseconds by) {
  monotonicNs_ += by.count();
  wallNs_ += by.count();
}

}  // namespace platform
