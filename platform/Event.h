#pragma once

#include <chrono>
#include <initializer_list>
#include <span>

#include "platform/FileDescriptor.h"

namespace platform {

// Something WaitAny can wait on: a descriptor that polls readable while signalled, and a way to
// take the signal without blocking.
class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual int fd() const noexcept = 0;
  // Consumes the signal if there is one; never blocks.
  virtual bool TryConsume() noexcept = 0;
};

// An auto-reset event on an eventfd: Set wakes one wait, and a successful wait resets it.
// The descriptor can be handed to another process (the daemon signals it by writing).
class Event final : public Waitable {
 public:
  // Throws SystemError("eventfd") when the system gives no descriptor.
  explicit Event(bool initiallySet = false);

  void Set() noexcept;
  void Reset() noexcept;
  bool TryConsume() noexcept override;
  int fd() const noexcept override { return fd_.get(); }

 private:
  FileDescriptor fd_;
};

inline constexpr std::chrono::milliseconds kInfinite{-1};
inline constexpr int kWaitTimeout = -1;
inline constexpr int kWaitFailed = -2;

// Waits until one of the events is set and resets that one only. Returns the index of the lowest
// signalled event, kWaitTimeout, or kWaitFailed with errno describing the failure.
int WaitAny(std::span<Waitable* const> events, std::chrono::milliseconds timeout = kInfinite);
int WaitAny(std::initializer_list<Waitable*> events, std::chrono::milliseconds timeout = kInfinite);

// The text a failed wait reports: "System Error.  Code: 9.\nBad file descriptor".
std::string OsErrorText(int code);

}  // namespace platform
