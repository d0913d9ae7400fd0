/*
 * Arms and reads a Linux timerfd on the monotonic clock, created close-on-exec and non-blocking so
 * that a read never stalls the caller. SetPeriodic and SetAt program expiries through
 * timerfd_settime, Cancel disarms the timer with an all-zero setting, and TryConsume takes the
 * expiry count that a wait reported.
 */
#include "platform/Timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/SystemError.h"

namespace platform {

namespace {

// Splits a count into seconds and nanoseconds, so 1'500'000'000 ns gives {1, 500000000}. A
// negative count becomes zero, which as an interval means no repetition.
timespec ToTimespec(std::chrono::nanoseconds ns) {
  if (ns.count() < 0) ns = std::chrono::nanoseconds(0);
  return {static_cast<time_t>(ns.count() / 1'000'000'000), static_cast<long>(ns.count() % 1'000'000'000)};
}

}  // namespace

Timer::Timer()
    : fd_(SystemCall("timerfd_create", ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK))) {}

void Timer::SetPeriodic(std::chrono::nanoseconds first, std::chrono::nanoseconds period) {
  // An all-zero first expiry would disarm the timer: "at once" is the smallest step instead.
  if (first.count() <= 0) first = std::chrono::nanoseconds(1);
  itimerspec setting{ToTimespec(period), ToTimespec(first)};
  SystemCall("timerfd_settime", ::timerfd_settime(fd_.get(), 0, &setting, nullptr));
}

void Timer::SetAt(Clock::Monotonic::time_point when) {
  auto since = when.time_since_epoch();
  if (since.count() <= 0) since = std::chrono::nanoseconds(1);
  itimerspec setting{{0, 0}, ToTimespec(std::chrono::duration_cast<std::chrono::nanoseconds>(since))};
  SystemCall("timerfd_settime", ::timerfd_settime(fd_.get(), TFD_TIMER_ABSTIME, &setting, nullptr));
}

void Timer::Cancel() {
  itimerspec setting{};
  SystemCall("timerfd_settime", ::timerfd_settime(fd_.get(), 0, &setting, nullptr));
}

bool Timer::TryConsume() noexcept {
  std::uint64_t expirations;
  return ::read(fd_.get(), &expirations, sizeof expirations) == sizeof expirations;
}

}  // namespace platform
