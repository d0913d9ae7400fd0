#pragma once

#include <chrono>
#include <initializer_list>
#include <span>

#include "platform/FileDescriptor.h"

namespace platform {

// An auto-reset event on an eventfd: Set wakes one wait, and a successful wait resets it.
// The descriptor can be handed to another process (the daemon signals it by writing).
class Event {
 public:
  // Throws SystemError("eventfd") when the system gives no descriptor.
  explicit Event(bool initiallySet = false);

  void Set() noexcept;
  void Reset() noexcept;
  // Consumes the signal if the event is set; never blocks.
  bool TryConsume() noexcept;
  int fd() const noexcept { return fd_.get(); }

 private:
  FileDescriptor fd_;
};

inline constexpr std::chrono::milliseconds kInfinite{-1};
inline constexpr int kWaitTimeout = -1;
inline constexpr int kWaitFailed = -2;

// Waits until one of the events is set and resets that one only. Returns the index of the lowest
// signalled event, kWaitTimeout, or kWaitFailed with errno describing the failure.
int WaitAny(std::span<Event* const> events, std::chrono::milliseconds timeout = kInfinite);
int WaitAny(std::initializer_list<Event*> events, std::chrono::milliseconds timeout = kInfinite);

// The text a failed wait reports: "System Error.  Code: 9.\nBad file descriptor".
std::string OsErrorText(int code);

}  // namespace platform
