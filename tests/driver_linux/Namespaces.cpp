/*
 * Provides the helpers that set up and drive network namespaces for the Linux binding tests.
 * RunCommand spawns a child with its stdout on a pipe and waits on a pidfd and the pipe together
 * until the child exits or the deadline passes; MustRun and DisableIPv6 build on it. NamespacePair
 * creates its two namespaces with `ip`, then uses RunInNamespace to enter A on a separate thread
 * and read the veth index over netlink. Ping and OpenReceiverInB open raw sockets in the namespace
 * of the thread that creates them. Two file-local atomic counters hand out subnet numbers and ping
 * identifiers across instances and calls.
 */
#include "tests/driver_linux/Namespaces.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/FileDescriptor.h"
#include "platform/Netlink.h"
#include "platform/SystemError.h"

extern char** environ;

namespace driver_linux_test {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped to 0 once the deadline has passed, so the value can serve both as a poll timeout and as
// the loop condition.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Internet checksum: adds big-endian 16-bit words, folds carries back into the low 16 bits and
// complements. For example, 0xffff + 0x0001 = 0x10000, which folds to 0x0001 and complements to
// 0xfffe.
std::uint16_t Checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  // An odd trailing byte is counted as the high byte of a word whose low byte is zero.
  if (size % 2 != 0) sum += static_cast<std::uint32_t>(data[size - 1] << 8);
  while (sum >> 16 != 0) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Each NamespacePair takes the next value modulo 120, so subnets run from 1 to 120 and repeat
// after 120 constructions in one process.
std::atomic<int> nextSubnet{0};
// Added to the pid-derived identifier so that successive Ping calls use different ICMP
// identifiers.
std::atomic<int> nextPingId{0};

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  CommandResult result;
  int pipeFds[2];
  // A pipe or spawn failure returns the default result: ExitCode -1 and no output.
  if (::pipe2(pipeFds, O_CLOEXEC) < 0) return result;
  platform::FileDescriptor readEnd(pipeFds[0]);
  platform::FileDescriptor writeEnd(pipeFds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate made by dup2 does not carry O_CLOEXEC, so the child keeps its stdout while both
  // original pipe descriptors close at exec.
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end so that the pipe reports end of file once the child closes
  // stdout.
  writeEnd.reset();
  if (spawned != 0) return result;

  // The pidfd becomes readable when the child exits, so one poll can wake for either output or
  // exit without a signal handler.
  platform::FileDescriptor pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const auto deadline = Clock::now() + timeout;
  bool exited = false;
  bool outputOpen = true;
  char buffer[4096];
  while (!exited && RemainingMs(deadline) > 0) {
    // poll ignores a negative descriptor, so after end of file only the pidfd is watched and a
    // lasting hangup cannot spin the loop.
    pollfd fds[2] = {{pidFd.get(), POLLIN, 0}, {outputOpen ? readEnd.get() : -1, POLLIN, 0}};
    // EINTR retries the loop; any other poll error leaves it, and the child is then killed as if
    // the deadline had passed.
    if (::poll(fds, 2, RemainingMs(deadline)) < 0 && errno != EINTR) break;
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
      if (n > 0) result.Output.append(buffer, static_cast<std::size_t>(n));
      else outputOpen = false;
    }
    if ((fds[0].revents & POLLIN) != 0) exited = true;
  }
  // On timeout, exited stays false, so ExitCode remains -1 and no trailing output is read.
  if (!exited) ::kill(pid, SIGKILL);
  int status = 0;
  // Reaps the child in both cases, retrying when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Whatever the child wrote before it exited.
  for (int i = 0; i < 64 && exited; ++i) {
    const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    // Stops at end of file or on error; the loop reads at most 64 buffers (262144 bytes).
    if (n <= 0) break;
    result.Output.append(buffer, static_cast<std::size_t>(n));
  }
  // Only a normal exit yields a code; a child killed by a signal leaves -1.
  if (exited && WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
  return result;
}

std::string MustRun(const std::vector<std::string>& argv) {
  const auto result = RunCommand(argv);
  if (result.ExitCode != 0) {
    std::string line;
    for (const auto& arg : argv) line += arg + " ";
    // A killed or unstartable command is reported as -1, followed by the command words joined by
    // spaces.
    throw std::runtime_error("command failed (" + std::to_string(result.ExitCode) + "): " + line);
  }
  return result.Output;
}

void DisableIPv6(const std::string& name) {
  // The `&&` means a failure of either write gives sh a non-zero exit, which makes MustRun throw.
  MustRun({"ip", "netns", "exec", name, "sh", "-c",
           "echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6 && "
           "echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6"});
}

// A new thread is used so the caller's thread stays in its own namespace. An exception escaping a
// std::thread function would terminate the program, so it is captured and rethrown after join.
void RunInNamespace(const std::string& name, const std::function<void()>& work) {
  std::exception_ptr failure;
  std::thread thread([&] {
    try {
      // setns and unshare of the network namespace act on this thread only.
      if (name.empty()) {
        platform::SystemCall("unshare", ::unshare(CLONE_NEWNET));
      } else {
        const std::string path = "/run/netns/" + name;
        platform::FileDescriptor ns(
            platform::SystemCall(("open " + path).c_str(), ::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
        platform::SystemCall("setns", ::setns(ns.get(), CLONE_NEWNET));
      }
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  thread.join();
  if (failure) std::rethrow_exception(failure);
}

// The pid and subnet in the names keep concurrent test processes and pairs apart until the subnet
// numbers wrap.
NamespacePair::NamespacePair() : subnet_(1 + nextSubnet++ % 120) {
  const std::string prefix = "lw-" + std::to_string(::getpid()) + "-" + std::to_string(subnet_);
  a_ = prefix + "-a";
  b_ = prefix + "-b";
  try {
    MustRun({"ip", "netns", "add", a_});
    MustRun({"ip", "netns", "add", b_});
    // Creates both ends of the veth and places each one directly into its namespace in a single
    // command.
    MustRun({"ip", "link", "add", "name", kInside, "netns", a_, "type", "veth", "peer", "name", kOutside, "netns", b_});
    MustRun({"ip", "-n", a_, "addr", "add", AddressA() + "/24", "dev", kInside});
    MustRun({"ip", "-n", b_, "addr", "add", AddressB() + "/24", "dev", kOutside});
    MustRun({"ip", "-n", a_, "link", "set", kInside, "up"});
    MustRun({"ip", "-n", b_, "link", "set", kOutside, "up"});
    MustRun({"ip", "-n", a_, "link", "set", "lo", "up"});
    MustRun({"ip", "-n", b_, "link", "set", "lo", "up"});
    // The interface index is only visible from inside A, so the netlink query has to run there.
    RunInNamespace(a_, [&] {
      platform::NetlinkSocket netlink;
      const auto link = platform::FindLink(netlink, std::string(kInside));
      if (!link) throw std::runtime_error("no lwa in namespace A");
      insideIndex_ = link->Index;
    });
  } catch (...) {
    // RunCommand ignores errors, so deleting a namespace that was never created cannot replace the
    // original exception rethrown below.
    RunCommand({"ip", "netns", "del", a_});
    RunCommand({"ip", "netns", "del", b_});
    throw;
  }
}

NamespacePair::~NamespacePair() {
  // RunCommand never throws on failure, so the destructor cannot throw from a failed delete.
  RunCommand({"ip", "netns", "del", a_});
  RunCommand({"ip", "netns", "del", b_});
}

std::string NamespacePair::AddressA() const { return "10.77." + std::to_string(subnet_) + ".1"; }
std::string NamespacePair::AddressB() const { return "10.77." + std::to_string(subnet_) + ".2"; }

int Ping(const std::string& address, int count, std::chrono::milliseconds timeout) {
  platform::FileDescriptor socket(
      platform::SystemCall("socket", ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) throw std::runtime_error("bad address " + address);
  // Truncated to 16 bits; for example, pid 1000 with counter 3 gives 8003.
  const auto id = static_cast<std::uint16_t>(::getpid() * 8 + nextPingId++);
  int replies = 0;
  for (int sequence = 1; sequence <= count; ++sequence) {
    std::uint8_t request[64] = {};
    request[0] = ICMP_ECHO;
    request[4] = static_cast<std::uint8_t>(id >> 8);
    request[5] = static_cast<std::uint8_t>(id);
    request[6] = static_cast<std::uint8_t>(sequence >> 8);
    request[7] = static_cast<std::uint8_t>(sequence);
    // Each request is 64 bytes: an 8-byte header, then filler bytes equal to their own offset. The
    // checksum field is still zero when the sum is taken, then the result is written into it.
    for (std::size_t i = 8; i < sizeof request; ++i) request[i] = static_cast<std::uint8_t>(i);
    const std::uint16_t sum = Checksum(request, sizeof request);
    request[2] = static_cast<std::uint8_t>(sum >> 8);
    request[3] = static_cast<std::uint8_t>(sum);
    platform::SystemCall("sendto", ::sendto(socket.get(), request, sizeof request, 0,
                                            reinterpret_cast<const sockaddr*>(&target), sizeof target));
    const auto deadline = Clock::now() + timeout;
    bool answered = false;
    while (!answered && RemainingMs(deadline) > 0) {
      pollfd fd{socket.get(), POLLIN, 0};
      // A timeout, error or EINTR goes back to the deadline check.
      if (::poll(&fd, 1, RemainingMs(deadline)) <= 0) continue;
      std::uint8_t reply[1500];
      sockaddr_in from{};
      socklen_t fromSize = sizeof from;
      // MSG_DONTWAIT keeps a spurious wakeup from blocking past the deadline.
      const ssize_t n = ::recvfrom(socket.get(), reply, sizeof reply, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromSize);
      // The raw socket delivers whole IPv4 packets, so anything shorter than a 20-byte header, or
      // from another host, is skipped.
      if (n < 20 || from.sin_addr.s_addr != target.sin_addr.s_addr) continue;
      // The IHL field counts 32-bit words; 0x45 gives a 20-byte header.
      const std::size_t ip = static_cast<std::size_t>(reply[0] & 0x0f) * 4;
      if (static_cast<std::size_t>(n) < ip + 8) continue;
      const std::uint8_t* icmp = reply + ip;
      // Other ICMP traffic, or late replies to earlier sequences, do not match and are skipped.
      answered = icmp[0] == ICMP_ECHOREPLY && (icmp[4] << 8 | icmp[5]) == id && (icmp[6] << 8 | icmp[7]) == sequence;
    }
    if (answered) ++replies;
  }
  return replies;
}

platform::FileDescriptor NamespacePair::OpenReceiverInB() const {
  platform::FileDescriptor socket;
  RunInNamespace(b_, [&] {
    // Created inside B, so the socket belongs to B even after it is returned to a caller on
    // another thread.
    socket.reset(platform::SystemCall("socket", ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL))));
    platform::NetlinkSocket netlink;
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    // value() throws std::bad_optional_access if lwb is missing, and RunInNamespace rethrows it to
    // the caller.
    address.sll_ifindex = platform::FindLink(netlink, std::string(kOutside)).value().Index;
    platform::SystemCall("bind", ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address));
  });
  return socket;
}

}  // namespace driver_linux_test
