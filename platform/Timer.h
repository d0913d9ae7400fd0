#pragma once

#include <chrono>

#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/FileDescriptor.h"

namespace platform {

// A waitable timer on timerfd (CLOCK_MONOTONIC, the clock of std::chrono::steady_clock). It is
// signalled when it expires and reset by the wait that takes the signal, like an auto-reset event.
class Timer final : public Waitable {
 public:
  // Throws SystemError("timerfd_create").
  Timer();

  // First expiry after `first` (at once for zero), then every `period`. Throws SystemError.
  void SetPeriodic(std::chrono::nanoseconds first, std::chrono::nanoseconds period);
  // One expiry at the given monotonic time; a time already past expires at once.
  void SetAt(Clock::Monotonic::time_point when);
  void Cancel();

  int fd() const noexcept override { return fd_.get(); }
  bool TryConsume() noexcept override;

 private:
  FileDescriptor fd_;
};

}  // namespace platform
