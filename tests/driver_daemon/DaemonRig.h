#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/core/ControlDevice.h"
#include "driver/core/Parameters.h"
#include "driver/daemon/Daemon.h"
#include "driverapi/Records.h"
#include "platform/Event.h"
#include "tests/driver_linux/Namespaces.h"

// Scaffolding for the daemon's tests: a namespace pair with the daemon's parts running inside A,
// a control session on them, and a client-side relay that gives every queued frame back.
namespace driver_daemon_test {

using namespace std::chrono_literals;

// Waits, bounded, until `done` holds; each look follows a change the monitor handled (or 200 ms).
bool WaitUntil(driver::daemon::AdapterMonitor& monitor, const std::function<bool()>& done,
               std::chrono::milliseconds bound = 5s);

// The output of `ip -n <ns> -o link show`.
std::string LinksOf(const std::string& ns);
bool HasCaptureLinks(const std::string& ns);
// Programs on the tcx hooks (ingress, egress) of an interface in a namespace.
std::array<int, 2> TcxPrograms(const std::string& ns, int ifindex);

class DaemonRig {
 public:
  explicit DaemonRig(const driver::Parameters& parameters = {});
  ~DaemonRig();
  DaemonRig(const DaemonRig&) = delete;
  DaemonRig& operator=(const DaemonRig&) = delete;

  driver_linux_test::NamespacePair& Pair() { return pair_; }
  driver::daemon::Daemon& Daemon() { return *daemon_; }
  driver::ControlDevice::Session& Session() { return session_; }
  driverapi::AdapterHandle InsideHandle();

  int PingFromA(int count);
  // Runs `work` on a thread inside namespace A (for `ip` there is `ip -n`).
  void InA(const std::function<void()>& work);

  // Control requests through the session.
  std::uint32_t SetMode(driverapi::AdapterHandle adapter, std::uint32_t mode);
  driverapi::AdapterList AdapterList();
  std::uint32_t Flush(driverapi::AdapterHandle adapter);

 private:
  driver_linux_test::NamespacePair pair_;
  std::unique_ptr<driver::daemon::Daemon> daemon_;
  driver::ControlDevice::Session session_;
};

// What a client does with an intercepted adapter to let traffic through: waits on its packet event,
// reads batches and sends each frame back the way it was going. Stops by itself after a minute.
class SessionRelay {
 public:
  SessionRelay(driver::ControlDevice::Session& session, driverapi::AdapterHandle adapter);
  ~SessionRelay();
  SessionRelay(const SessionRelay&) = delete;
  SessionRelay& operator=(const SessionRelay&) = delete;

  struct Counts {
    int Outgoing = 0;
    int Incoming = 0;
    int FailedRequests = 0;
  };
  Counts Stop();

 private:
  void Run();
  void SendBack(std::uint32_t code, std::vector<driverapi::PacketBuffer*>& frames);

  driver::ControlDevice::Session& session_;
  driverapi::AdapterHandle adapter_;
  platform::Event packetEvent_;
  platform::Event stop_;
  std::vector<driverapi::PacketBuffer> buffers_;
  Counts counts_;
  std::thread thread_;  // last: starts after everything it uses exists
};

}  // namespace driver_daemon_test
