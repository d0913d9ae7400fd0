#pragma once

#include <memory>

#include "driver/core/AdapterTable.h"
#include "driver/core/ControlDevice.h"
#include "driver/core/FramePath.h"
#include "driver/core/PacketPool.h"
#include "driver/core/Parameters.h"
#include "driver/core/SharedRings.h"
#include "driver/core/StaticFilters.h"
#include "driver/core/Verdicts.h"
#include "driver/daemon/AdapterMonitor.h"
#include "driver/daemon/FrameLoop.h"
#include "driver/daemon/LinuxDataPlane.h"

namespace driver::daemon {

// The daemon without its socket: pool, adapter table, data plane, link monitor, frame loop and
// the control device the socket server serves. Made, started and stopped in the network namespace
// it intercepts. Members are declared in the order they depend on each other; destruction undoes
// them in reverse after Stop.
class Daemon {
 public:
  // Throws std::bad_alloc (pool) or platform::Error / SystemError (netlink).
  explicit Daemon(const Parameters& parameters);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Attaches the interfaces there are and starts following links and frames.
  void Start();
  // Stops following, then detaches every adapter: every Interceptor is destroyed (X passes traffic
  // again, the capture veths are deleted) and the promiscuous memberships are dropped. Sessions of
  // the device must be closed first.
  void Stop() noexcept;

  ControlDevice& Device() noexcept { return device_; }
  AdapterTable& Adapters() noexcept { return adapters_; }
  AdapterMonitor& Monitor() noexcept { return monitor_; }
  LinuxDataPlane& Plane() noexcept { return plane_; }
  FrameLoop& Loop() noexcept { return loop_; }

 private:
  PacketPool pool_;
  StaticFilters filters_;
  SharedRings rings_;
  LinuxDataPlane plane_;
  AdapterTable adapters_;
  FramePath path_;
  ControlDevice device_;
  AdapterMonitor monitor_;
  FrameLoop loop_;
};

}  // namespace driver::daemon
