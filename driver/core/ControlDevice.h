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
// A session that puts an adapter into a non-zero mode owns it until it sets mode 0 or closes:
// meanwhile no other session may change its mode, read or flush its frames, register events or
// set OIDs on it, or change the static filter table in a way that reaches it. Injecting onto any
// running adapter stays open to every session.
//
// When a session closes, what it holds is undone, so a crashed client never leaves an interface
// intercepted while others stay connected: the adapters it owns go back to "StartupMode" with
// their queues given back and their events dropped, the events it registered elsewhere are
// dropped, its rings are let go, and the static filter table is emptied (both caches off) when it
// was the last to change it. When the last session closes, every adapter and the filter table are
// reset that way. The device must outlive its sessions; the pool, tables and binding must outlive
// the device.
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
  void Close(std::uint64_t session) EXCLUDES(openLock_, filterLock_);
  RequestResult Handle(std::uint32_t code, const RequestArgs& args, std::uint64_t session) EXCLUDES(filterLock_);
  RequestResult ChangeFilterTable(std::uint32_t code, const RequestArgs& args) EXCLUDES(filterLock_);
  void EmptyFilterTable() REQUIRES(filterLock_);

  DriverParts parts_;
  SharedRings* rings_;
  // Held across a table change and its check, so two sessions' changes cannot pass one check.
  platform::Lock filterLock_;
  std::uint64_t filterSession_ GUARDED_BY(filterLock_) = 0;  // the last to change the table
  std::uint64_t lastSession_ GUARDED_BY(openLock_) = 0;
  // Also keeps an open from overtaking the reset of a close.
  mutable platform::Lock openLock_ ACQUIRED_BEFORE(filterLock_);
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
