#pragma once

#include <atomic>

#include "driver/core/ControlDevice.h"
#include "driver/server/SendArea.h"
#include "platform/Event.h"

namespace driver::server {

// A connection whose requests so far were sends without answers, lent by its own thread to a loop
// that serves such sends beside its other work (the daemon's frame loop). That loop is often still
// looking at its sockets when the client's send comes, so the frames go out without a thread being
// woken for them.
struct SilentLane {
  int Fd = -1;
  ControlDevice::Session* Session = nullptr;
  SendArea* Area = nullptr;  // the connection's send area, mapped or not
  // Set by the loop once it has let the lane go, never to touch it again.
  platform::Event Returned;
  // Whether the connection must end (the client closed it or broke the protocol); otherwise a
  // request that wants an answer waits in the socket for the connection's thread.
  std::atomic<bool> Ended{false};
};

class SilentLanes {
 public:
  virtual ~SilentLanes() = default;
  // True when the loop took the lane: it serves it until it sets lane.Returned, and the lane must
  // live until then. False when it cannot (stopping): the connection's thread goes on itself.
  virtual bool Adopt(SilentLane& lane) = 0;
};

}  // namespace driver::server
