#pragma once

#include <atomic>
#include <chrono>

namespace platform {

// Time as the engine sees it. Code that decides by time takes a Clock& so tests can drive it.
class Clock {
 public:
  using Monotonic = std::chrono::steady_clock;
  using Wall = std::chrono::system_clock;

  virtual ~Clock() = default;
  virtual Monotonic::time_point Now() const = 0;
  // Coordinated universal time.
  virtual Wall::time_point WallNow() const = 0;
  // True when Now() counts in CLOCK_MONOTONIC nanoseconds, the clock the daemon stamps captured
  // frames with: only then does such a stamp name a time of this clock.
  virtual bool SharesCaptureClock() const { return false; }

  static const Clock& System();
};

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Wall::time_point wall = Wall::time_point{});

  Monotonic::time_point Now() const override;
  Wall::time_point WallNow() const override;
  // Moves both the monotonic and the wall time forward.
  void Advance(std::chrono::nanoseconds by);
  // Lets a test hand the engine frames stamped in this clock's time.
  bool SharesCaptureClock() const override { return sharesCaptureClock_.load(); }
  void SetSharesCaptureClock(bool shares) { sharesCaptureClock_.store(shares); }

 private:
  std::atomic<bool> sharesCaptureClock_{false};
  std::atomic<long long> monotonicNs_{0};
  std::atomic<long long> wallNs_;
};

}  // namespace platform
