#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/driver_linux/Namespaces.h"

// Scaffolding for the bridge's end-to-end tests: three network namespaces in a row, A - H - B,
// joined by two veth pairs whose ends in H are the bridge's two ports, and the real tsrdrv inside
// H. The rig owns the namespaces, its temporary directory and the daemon it started (stopped by
// its PID); all of them go on every exit path.
namespace bridge_e2e_test {

// Commands with a deadline and threads inside a namespace: the same helpers as the interception
// tests use.
using driver_linux_test::CommandResult;
using driver_linux_test::MustRun;
using driver_linux_test::RunCommand;
using driver_linux_test::RunInNamespace;

using Mac = std::array<std::uint8_t, 6>;

class BridgeRig {
 public:
  // The same names in every rig: each lives in a namespace of its own rig.
  static constexpr const char* kEndA = "lwa";    // in A, 10.77.N.1/24
  static constexpr const char* kPortA = "lwha";  // in H, A's peer, with H's own 10.77.N.3/24
  static constexpr const char* kPortB = "lwhb";  // in H, B's peer, no address
  static constexpr const char* kEndB = "lwb";    // in B, 10.77.N.2/24
  static constexpr int kHostA = 1;
  static constexpr int kHostB = 2;
  static constexpr int kHostH = 3;

  BridgeRig();  // throws when the namespaces or the directory cannot be made
  ~BridgeRig();
  BridgeRig(const BridgeRig&) = delete;
  BridgeRig& operator=(const BridgeRig&) = delete;

  const std::string& A() const { return a_; }
  const std::string& H() const { return h_; }
  const std::string& B() const { return b_; }
  std::string Address(int host) const;  // 10.77.N.<host>
  std::string Broadcast() const { return Address(255); }
  std::string Socket() const { return directory_ + "/TSRDRV.sock"; }
  // The device name the daemon lists for a port of H.
  static std::string DeviceName(const char* port) { return std::string("\\DEVICE\\") + port; }

  // tsrdrv-start inside H; false with the script's output in `why`.
  bool StartDaemon(std::string& why);
  // What the daemon wrote to its standard error so far.
  std::string DaemonLog() const;

  Mac MacOf(const std::string& ns, const char* device) const;

  struct PortState {
    std::uint32_t Promiscuity = 0;  // holders of promiscuous mode, memberships included
    bool AdminPromiscuous = false;  // IFF_PROMISC as the administrator set it
    bool operator==(const PortState&) const = default;
  };
  PortState Port(const char* port) const;
  // tcx programs on a port of H: {ingress, egress}.
  std::pair<int, int> TcxPrograms(const char* port) const;
  // Until both ports are hooked both ways, within the bound. The bridge's readers set their
  // adapters' modes on their own threads after Start returns, and the daemon offers another
  // process no event to wait on, so this looks every 20 ms.
  bool WaitForInterception(std::chrono::milliseconds bound) const;

 private:
  int subnet_;
  std::string directory_;
  std::string a_;
  std::string h_;
  std::string b_;
  bool daemon_ = false;
};

}  // namespace bridge_e2e_test
