#include "platform/Timer.h"

#include <windows.h>
#include <timeapi.h>

#include <algorithm>

#include "platform/SystemError.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace platform {

namespace {

// A relative due time for SetWaitableTimer: negative, in 100 ns steps; never zero, which would be
// an absolute time long past and so also "at once", but said plainly here.
LARGE_INTEGER RelativeDueTime(std::chrono::nanoseconds after) {
  LARGE_INTEGER due;
  due.QuadPart = -std::max<long long>(after.count() / 100, 1);
  return due;
}

}  // namespace

Timer::Timer() {
  // Without the high-resolution flag (older systems) a timer fires on the system tick, which
  // timeBeginPeriod narrows to a millisecond as the multimedia timer did.
  handle_.reset(::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS));
  if (!handle_) handle_.reset(::CreateWaitableTimerW(nullptr, FALSE, nullptr));
  if (!handle_) ThrowLastError("CreateWaitableTimer");
  ::timeBeginPeriod(1);
}

Timer::~Timer() { ::timeEndPeriod(1); }

void Timer::SetPeriodic(std::chrono::nanoseconds first, std::chrono::nanoseconds period) {
  const LARGE_INTEGER due = RelativeDueTime(first);
  LONG periodMs = 0;
  if (period.count() > 0) {
    const auto ms = (period.count() + 999'999) / 1'000'000;
    periodMs = static_cast<LONG>(std::min<long long>(ms, 0x7FFFFFFF));
  }
  if (!::SetWaitableTimer(handle_.get(), &due, periodMs, nullptr, nullptr, FALSE)) ThrowLastError("SetWaitableTimer");
}

void Timer::SetAt(Clock::Monotonic::time_point when) {
  const LARGE_INTEGER due = RelativeDueTime(when - Clock::Monotonic::now());
  if (!::SetWaitableTimer(handle_.get(), &due, 0, nullptr, nullptr, FALSE)) ThrowLastError("SetWaitableTimer");
}

void Timer::Cancel() {
  if (!::CancelWaitableTimer(handle_.get())) ThrowLastError("CancelWaitableTimer");
  // A disarmed timer holds no signal, as on Linux.
  TryConsume();
}

bool Timer::TryConsume() noexcept { return ::WaitForSingleObject(handle_.get(), 0) == WAIT_OBJECT_0; }

}  // namespace platform
