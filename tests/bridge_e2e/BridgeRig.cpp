/*
 * Builds and tears down a three-namespace network in which A and B each reach, over a veth pair,
 * their own port in H, where the daemon runs and bridges. The constructor creates the namespaces,
 * links, addresses and permanent neighbour entries, and deletes everything if a step throws.
 * StartDaemon launches tsrdrv inside H through the start script, with its socket, pid file and log
 * in a temporary directory. The destructor stops the daemon through the stop script, falling back
 * to SIGKILL. Port, MacOf and TcxPrograms read link state over netlink inside a namespace, and
 * WaitForInterception polls TcxPrograms.
 */
#include "tests/bridge_e2e/BridgeRig.h"

#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <linux/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "driver/linux/TcxLink.h"
#include "platform/FileDescriptor.h"
#include "platform/Netlink.h"
#include "platform/SystemError.h"

extern char** environ;

namespace bridge_e2e_test {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because a negative poll timeout would block without end once the deadline has
// passed.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::string Script(const char* name) { return std::string(LINKWARP_SCRIPTS_DIR) + "/" + name; }

// Subnets 10.77.200-249: apart from the other end-to-end tests', though each rig's namespaces
// would keep equal addresses apart anyway.
std::atomic<int> nextSubnet{0};

// The lookup runs inside the namespace, so flags and index are that namespace's; a missing device
// throws.
platform::LinkInfo LinkIn(const std::string& ns, const char* device) {
  platform::LinkInfo info;
  RunInNamespace(ns, [&] {
    platform::NetlinkSocket netlink;
    const auto link = platform::FindLink(netlink, std::string(device));
    if (!link) throw std::runtime_error(std::string("no ") + device + " in " + ns);
    info = *link;
  });
  return info;
}

// Until every one of `devices` in `ns` is up with its carrier on: before that the kernel drops
// what is sent on it, and the daemon refuses a client's requests for it. Waits on the namespace's
// link notifications between looks.
void WaitForCarrier(const std::string& ns, std::initializer_list<const char*> devices, std::chrono::milliseconds bound) {
  RunInNamespace(ns, [&] {
    // The group is joined before the first look, so a change between that look and the poll still
    // wakes it.
    platform::NetlinkSocket changes;
    platform::JoinNetlinkGroup(changes, RTNLGRP_LINK);
    // A separate query socket keeps lookup replies apart from queued notifications.
    platform::NetlinkSocket query;
    const auto deadline = Clock::now() + bound;
    for (int look = 0; look < 1000; ++look) {
      const bool running = std::all_of(devices.begin(), devices.end(), [&](const char* device) {
        const auto link = platform::FindLink(query, std::string(device));
        return link && (link->Flags & IFF_RUNNING) != 0 && link->OperState == IF_OPER_UP;
      });
      if (running) return;
      pollfd fd{changes.fd(), POLLIN, 0};
      // A timeout or poll error ends the wait and falls through to the throw.
      if (::poll(&fd, 1, RemainingMs(deadline)) <= 0) break;
      char buffer[8192];
      // Notifications are only wake-ups: they are drained unread and the links are looked up
      // again.
      while (::recv(changes.fd(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
      }
    }
    throw std::runtime_error("the links of " + ns + " did not come up");
  });
}

}  // namespace

// Subnets run 200..249 and wrap after 50 rigs in one process: the 51st rig gets 200 again.
BridgeRig::BridgeRig() : subnet_(200 + nextSubnet++ % 50) {
  char pattern[] = "/tmp/linkwarp-bridge-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  directory_ = pattern;
  // Namespace names are global on the host; the pid and subnet keep concurrent runs apart.
  const std::string prefix = "lwbr-" + std::to_string(::getpid()) + "-" + std::to_string(subnet_);
  a_ = prefix + "-a";
  h_ = prefix + "-h";
  b_ = prefix + "-b";
  try {
    for (const std::string* ns : {&a_, &h_, &b_}) {
      MustRun({"ip", "netns", "add", *ns});
      // Only the tests' frames cross the bridge.
      driver_linux_test::DisableIPv6(*ns);
      MustRun({"ip", "-n", *ns, "link", "set", "lo", "up"});
    }
    MustRun({"ip", "link", "add", "name", kEndA, "netns", a_, "type", "veth", "peer", "name", kPortA, "netns", h_});
    MustRun({"ip", "link", "add", "name", kEndB, "netns", b_, "type", "veth", "peer", "name", kPortB, "netns", h_});
    // "brd +" derives the broadcast from the /24 prefix, the .255 of the subnet.
    MustRun({"ip", "-n", a_, "addr", "add", Address(kHostA) + "/24", "brd", "+", "dev", kEndA});
    MustRun({"ip", "-n", b_, "addr", "add", Address(kHostB) + "/24", "brd", "+", "dev", kEndB});
    // H gets an address on port A only, so the tests can reach H through that side; port B stays
    // unaddressed.
    MustRun({"ip", "-n", h_, "addr", "add", Address(kHostH) + "/24", "brd", "+", "dev", kPortA});
    MustRun({"ip", "-n", a_, "link", "set", kEndA, "up"});
    MustRun({"ip", "-n", b_, "link", "set", kEndB, "up"});
    MustRun({"ip", "-n", h_, "link", "set", kPortA, "up"});
    MustRun({"ip", "-n", h_, "link", "set", kPortB, "up"});
    WaitForCarrier(a_, {kEndA}, std::chrono::seconds(5));
    WaitForCarrier(h_, {kPortA, kPortB}, std::chrono::seconds(5));
    WaitForCarrier(b_, {kEndB}, std::chrono::seconds(5));
    // Fixed neighbours: no address resolution adds frames of its own to a measurement.
    const auto text = [](const Mac& mac) {
      char out[18];
      std::snprintf(out, sizeof out, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
      return std::string(out);
    };
    MustRun({"ip", "-n", a_, "neigh", "replace", Address(kHostB), "lladdr", text(MacOf(b_, kEndB)), "dev", kEndA,
             "nud", "permanent"});
    MustRun({"ip", "-n", b_, "neigh", "replace", Address(kHostA), "lladdr", text(MacOf(a_, kEndA)), "dev", kEndB,
             "nud", "permanent"});
  } catch (...) {
    // Results are not checked here, so a failed delete does not replace the exception being
    // rethrown.
    for (const std::string* ns : {&a_, &h_, &b_}) RunCommand({"ip", "netns", "del", *ns});
    std::filesystem::remove_all(directory_);
    throw;
  }
}

BridgeRig::~BridgeRig() {
  const std::string pidFile = directory_ + "/tsrdrv.pid";
  // A start cut short at its deadline may have left a daemon behind: the pid file tells.
  if (daemon_ || std::filesystem::exists(pidFile)) {
    // The daemon's PID, read before the script removes the file, in case the script gives up.
    pid_t pid = 0;
    std::ifstream(pidFile) >> pid;
    // A stop script that fails or outlives its 15 s limit leaves the daemon to SIGKILL, if a pid
    // was read.
    if (RunCommand({Script("tsrdrv-stop"), "--pidfile", pidFile}, std::chrono::seconds(15)).ExitCode != 0 && pid > 0)
      ::kill(pid, SIGKILL);
  }
  // Namespaces go only after the daemon inside H has been stopped.
  for (const std::string* ns : {&a_, &h_, &b_}) RunCommand({"ip", "netns", "del", *ns});
  std::filesystem::remove_all(directory_);
}

std::string BridgeRig::Address(int host) const {
  return "10.77." + std::to_string(subnet_) + "." + std::to_string(host);
}

bool BridgeRig::StartDaemon(std::string& why) {
  const auto started = RunCommand({Script("tsrdrv-start"), "--netns", h_, "--socket", Socket(), "--pidfile",
                                   directory_ + "/tsrdrv.pid", "--log", directory_ + "/tsrdrv.log", "--binary",
                                   TSRDRV_BINARY},
                                  std::chrono::seconds(15));
  // Recorded so the destructor knows to stop the daemon.
  daemon_ = started.ExitCode == 0;
  if (!daemon_) why = "tsrdrv-start failed (" + std::to_string(started.ExitCode) + "): " + started.Output;
  return daemon_;
}

std::string BridgeRig::DaemonLog() const {
  std::ifstream file(directory_ + "/tsrdrv.log");
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

Mac BridgeRig::MacOf(const std::string& ns, const char* device) const { return LinkIn(ns, device).Mac; }

BridgeRig::PortState BridgeRig::Port(const char* port) const {
  const platform::LinkInfo link = LinkIn(h_, port);
  // Both the promiscuity count and the flag are returned; the count can exceed 1 while the flag
  // only says non-zero.
  return {link.Promiscuity, (link.Flags & IFF_PROMISC) != 0};
}

std::pair<int, int> BridgeRig::TcxPrograms(const char* port) const {
  using driver::linux_binding::CountTcxPrograms;
  using driver::linux_binding::TcxDirection;
  std::pair<int, int> counts;
  RunInNamespace(h_, [&] {
    platform::NetlinkSocket netlink;
    const auto link = platform::FindLink(netlink, std::string(port));
    if (!link) throw std::runtime_error(std::string("no ") + port + " in " + h_);
    counts = {CountTcxPrograms(link->Index, TcxDirection::Ingress), CountTcxPrograms(link->Index, TcxDirection::Egress)};
  });
  return counts;
}

bool BridgeRig::WaitForInterception(std::chrono::milliseconds bound) const {
  const auto deadline = Clock::now() + bound;
  for (int look = 0; look < 1000; ++look) {
    // Interception counts as in place only with exactly one ingress and one egress program on each
    // port.
    if (TcxPrograms(kPortA) == std::pair{1, 1} && TcxPrograms(kPortB) == std::pair{1, 1}) return true;
    // The deadline is checked after a look, so even a zero bound gets one look; later looks are 20
    // ms apart.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace bridge_e2e_test
