#pragma once

#include <chrono>

#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/FileDescriptor.h"
#if defined(_WIN32)
#include "platform/OwnedHandle.h"
#endif

namespace platform {

// A waitable timer on timerfd (CLOCK_MONOTONIC, the clock of std::chrono::steady_clock); on Windows
// a synchronisation waitable timer, set by relative times so that clock changes do not move it.
// It is signalled when it expires and reset by the wait that takes the signal, like an auto-reset
// event.
class Timer final : public Waitable {
 public:
  // Throws SystemError("timerfd_create") (on Windows "CreateWaitableTimer").
  Timer();
#if defined(_WIN32)
  ~Timer() override;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
#endif

  // First expiry after `first` (at once for zero), then every `period`. Throws SystemError.
  void SetPeriodic(std::chrono::nanoseconds first, std::chrono::nanoseconds period);
  // One expiry at the given monotonic time; a time already past expires at once.
  void SetAt(Clock::Monotonic::time_point when);
  void Cancel();

  bool TryConsume() noexcept override;
#if defined(_WIN32)
  // Windows periods are whole milliseconds: a shorter one is rounded up to 1 ms.
  void* handle() const noexcept override { return handle_.get(); }

 private:
  OwnedHandle handle_;
#else
  int fd() const noexcept override { return fd_.get(); }

 private:
  FileDescriptor fd_;
#endif
};

}  // namespace platform
