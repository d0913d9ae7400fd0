#pragma once

#include <cstdint>
#include <utility>

#include "driver/core/Request.h"
#include "driver/core/Requests.h"
#include "platform/Lock.h"
#include "platform/ThreadSafety.h"

namespace driver {

class AdapterTable;
class DataPlane;
class PacketPool;
class SharedRings;
class StaticFilters;

// The control device: clients open it, send requests and close it. The wire layer opens a
// session per connected client and closes it when the client goes, however it goes.
//
// When the last session closes, every adapter goes back to "StartupMode" with its queue given
// back and its events dropped, so a crashed client never leaves an interface intercepted, and the
// static filter table is emptied with both its caches off. The device must outlive its sessions;
// the pool, tables and binding must outlive the device.
class ControlDevice {
 public:
  class Session;

  // Without rings the shared-memory requests fail as unsupported.
  ControlDevice(PacketPool& pool, AdapterTable& adapters, DataPlane& dataPlane, StaticFilters& filters,
                SharedRings* rings = nullptr) noexcept
      : parts_{pool, adapters, dataPlane, filters}, rings_(rings) {}
  ControlDevice(const ControlDevice&) = delete;
  ControlDevice& operator=(const ControlDevice&) = delete;

  Session Open() EXCLUDES(openLock_);
  int OpenCount() const EXCLUDES(openLock_);

 private:
  void Close(std::uint64_t session) EXCLUDES(openLock_);
  RequestResult Handle(std::uint32_t code, const RequestArgs& args, std::uint64_t session);

  DriverParts parts_;
  SharedRings* rings_;
  std::uint64_t lastSession_ GUARDED_BY(openLock_) = 0;
  mutable platform::Lock openLock_;  // also keeps an open from overtaking the reset of a close
  int openCount_ GUARDED_BY(openLock_) = 0;
};

// One client's open handle. Closes on destruction.
class ControlDevice::Session {
 public:
  Session(Session&& other) noexcept
      : device_(std::exchange(other.device_, nullptr)), number_(std::exchange(other.number_, 0)) {}
  Session& operator=(Session&& other) noexcept {
    std::swap(device_, other.device_);
    std::swap(number_, other.number_);
    return *this;
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { Close(); }

  // Answers one request. A closed session fails every request.
  RequestResult Handle(std::uint32_t code, const RequestArgs& args);
  void Close();

 private:
  friend class ControlDevice;
  Session(ControlDevice* device, std::uint64_t number) noexcept : device_(device), number_(number) {}

  ControlDevice* device_;
  std::uint64_t number_;  // what it owns is owned under this number; never 0
};

}  // namespace driver
