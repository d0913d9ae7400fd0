#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver/daemon/LinkMessages.h"
#include "wire/Records.h"
#include "platform/Event.h"
#include "platform/FileDescriptor.h"
#include "platform/Lock.h"
#include "platform/Netlink.h"
#include "platform/StoppableThread.h"

namespace driver {
class AdapterTable;
}

namespace driver::daemon {

class LinuxDataPlane;

// Keeps the core's adapter table in step with the Ethernet-like interfaces of the namespace it
// was made in: an interface that appears is attached, one that is up and running is restarted,
// one that goes down is paused, one that disappears is detached (and the data plane forgets it).
// Follows RTM_NEWLINK / RTM_DELLINK notifications on a thread of its own.
//
// The table and the data plane must outlive this object.
class AdapterMonitor {
 public:
  // Subscribes to link notifications in the calling thread's namespace. Throws SystemError.
  AdapterMonitor(AdapterTable& table, LinuxDataPlane& plane);
  ~AdapterMonitor();
  AdapterMonitor(const AdapterMonitor&) = delete;
  AdapterMonitor& operator=(const AdapterMonitor&) = delete;

  // Attaches what exists now, then follows changes. Throws SystemError when the first listing
  // fails.
  void Start();
  // Stops following; the adapters stay attached.
  void Stop() noexcept;
  // Detaches every adapter this monitor attached. Call after Stop.
  void DetachAll() noexcept;

  // The handle of the adapter attached for an interface index, if any.
  std::optional<wire::AdapterHandle> HandleOf(int interfaceIndex) const;

  // Notifications handled so far; WaitForChange returns once the count passes `seen` or `bound`
  // has passed, with the count then.
  std::uint64_t Changes() const;
  std::uint64_t WaitForChange(std::uint64_t seen, std::chrono::milliseconds bound) const;

 private:
  struct Known {
    wire::AdapterHandle Handle = 0;
    std::string Name;
    bool Running = false;
    std::uint32_t Mtu = 0;
  };

  void Run() noexcept;
  void ReadNotifications();
  // Brings the table in line with a full listing: after start and after lost notifications.
  void Resync();
  void Update(const LinkRecord& link);
  void Remove(int interfaceIndex);
  void Attach(const LinkRecord& link);
  void CountChange();

  AdapterTable& table_;
  LinuxDataPlane& plane_;
  platform::NetlinkSocket requests_;
  platform::FileDescriptor notifications_;
  std::vector<std::uint8_t> buffer_;

  mutable platform::Lock lock_;
  mutable std::condition_variable_any changed_;  // waits on lock_ itself
  std::map<int, Known> known_ GUARDED_BY(lock_);  // by interface index; written by the monitor's thread
  std::uint64_t changes_ GUARDED_BY(lock_) = 0;

  platform::StoppableThread worker_;  // last: starts after everything it uses exists, stops first
};

}  // namespace driver::daemon
