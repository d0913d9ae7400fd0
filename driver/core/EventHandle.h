#pragma once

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

}  // namespace driver
