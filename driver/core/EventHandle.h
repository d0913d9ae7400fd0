#pragma once

#include <cstddef>
#include <memory>

#include "platform/FileDescriptor.h"

namespace driver {

// A client's event as the daemon holds it: the client's eventfd, received over the control
// socket. Signalling adds one to the counter, which wakes the client's wait on its own Event.
// Shared, because one client event may stand registered in several places at once.
class EventHandle {
 public:
  // Switches the descriptor to non-blocking (the client's own descriptor shares that flag), so a
  // descriptor that is not an eventfd, such as a full pipe, cannot stall the data path.
  explicit EventHandle(platform::FileDescriptor fd) noexcept;

  // Never blocks and never fails in a way the daemon could act on: a full counter (never reached
  // in practice) leaves the event signalled, and a client that went away just stops listening.
  void Signal() noexcept;
  int fd() const noexcept { return fd_.get(); }

 private:
  platform::FileDescriptor fd_;
};

using EventRef = std::shared_ptr<EventHandle>;

// While a thread holds a SignalBatch, the signals it would give through SignalOrDefer are
// collected and given once each when the batch ends. The frame loop delivers many frames per turn;
// one wake per turn lets the client read them in one batch instead of waking for the first and
// reading the rest a few at a time. Batches do not nest.
class SignalBatch {
 public:
  SignalBatch() noexcept;
  ~SignalBatch();
  SignalBatch(const SignalBatch&) = delete;
  SignalBatch& operator=(const SignalBatch&) = delete;

  // Gives the collected signals now; the batch goes on collecting.
  void Flush() noexcept;

 private:
  friend void SignalOrDefer(const EventRef& event) noexcept;
  static constexpr std::size_t kCapacity = 8;  // more distinct events than this are signalled at once
  EventRef pending_[kCapacity];
  std::size_t count_ = 0;
};

// Signals now, or at the end of the calling thread's SignalBatch.
void SignalOrDefer(const EventRef& event) noexcept;

}  // namespace driver
