#pragma once

#include <chrono>
#include <initializer_list>
#include <span>

#include "platform/FileDescriptor.h"
#if defined(_WIN32)
#include "platform/OwnedHandle.h"
#endif

namespace platform {

// Something WaitAny can wait on: a descriptor that polls readable while signalled (on Windows a
// synchronisation handle), and a way to take the signal without blocking.
class Waitable {
 public:
  virtual ~Waitable() = default;
#if defined(_WIN32)
  // An auto-reset object: the wait that sees it signalled also takes the signal.
  virtual void* handle() const noexcept = 0;
#else
  virtual int fd() const noexcept = 0;
#endif
  // Consumes the signal if there is one; never blocks.
  virtual bool TryConsume() noexcept = 0;
};

// An auto-reset event on an eventfd (on Windows an unnamed auto-reset event): Set wakes one wait,
// and a successful wait resets it. The descriptor can be handed to another process (the daemon
// signals it by writing).
class Event final : public Waitable {
 public:
  // Throws SystemError("eventfd") (on Windows "CreateEvent") when the system gives none.
  explicit Event(bool initiallySet = false);

  void Set() noexcept;
  void Reset() noexcept;
  bool TryConsume() noexcept override;
#if defined(_WIN32)
  void* handle() const noexcept override { return handle_.get(); }

 private:
  OwnedHandle handle_;
#else
  int fd() const noexcept override { return fd_.get(); }

 private:
  FileDescriptor fd_;
#endif
};

inline constexpr std::chrono::milliseconds kInfinite{-1};
inline constexpr int kWaitTimeout = -1;
inline constexpr int kWaitFailed = -2;

// Waits until one of the events is set and resets that one only. Returns the index of the lowest
// signalled event, kWaitTimeout, or kWaitFailed with errno describing the failure (on Windows
// errno then holds the system's error code, GetLastError's, which OsErrorText words). Windows
// waits on at most 64 objects at once.
int WaitAny(std::span<Waitable* const> events, std::chrono::milliseconds timeout = kInfinite);
int WaitAny(std::initializer_list<Waitable*> events, std::chrono::milliseconds timeout = kInfinite);

// The text a failed wait reports: "System Error.  Code: 9.\nBad file descriptor" (on Windows the
// code is a system error code, worded by the system).
std::string OsErrorText(int code);

}  // namespace platform
