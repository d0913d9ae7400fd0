#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileDescriptor.h"

// Test scaffolding for the interception binding: processes with a deadline, threads inside a
// network namespace, a pair of namespaces joined by a veth, and ICMP echo.
namespace driver_linux_test {

struct CommandResult {
  int ExitCode = -1;  // -1 when the command was killed at its deadline or could not start
  std::string Output;  // standard output
};

// Runs argv[0] (searched in PATH) with a deadline; the child is killed when it passes it.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Throws std::runtime_error when the command does not exit with 0.
std::string MustRun(const std::vector<std::string>& argv);

// Runs work on a thread of its own that has entered the named namespace (/run/netns/<name>), or
// a new anonymous one when name is empty, and rethrows what work throws. Sockets created there
// stay in that namespace wherever they are used later.
void RunInNamespace(const std::string& name, const std::function<void()>& work);

// Turns IPv6 off in the named namespace, for its interfaces now and those made later, so that a
// link carries only what a test sends (no router solicitations, neighbour discovery or MLD).
// Writes /proc through sh rather than calling sysctl, which a minimal system may not have.
void DisableIPv6(const std::string& name);

// Two namespaces "lw-<pid>-<n>-a" and "-b", a veth pair between them (kInside in A with
// 10.77.<n>.1/24, kOutside in B with 10.77.<n>.2/24), all up. Deleted on destruction, whatever
// state the test left them in.
class NamespacePair {
 public:
  static constexpr const char* kInside = "lwa";
  static constexpr const char* kOutside = "lwb";

  NamespacePair();
  ~NamespacePair();
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  const std::string& A() const { return a_; }
  const std::string& B() const { return b_; }
  int Subnet() const { return subnet_; }
  std::string AddressA() const;
  std::string AddressB() const;
  // The index of kInside in namespace A.
  int InsideIndex() const { return insideIndex_; }
  // A packet socket on kOutside in B that receives everything arriving there, each frame whole
  // (a super-frame stays one).
  platform::FileDescriptor OpenReceiverInB() const;

 private:
  int subnet_;
  std::string a_;
  std::string b_;
  int insideIndex_ = 0;
};

// Sends count ICMP echo requests from the calling thread's namespace to an IPv4 address, one at
// a time, each waiting up to timeout for its reply. Returns the number of replies.
int Ping(const std::string& address, int count, std::chrono::milliseconds timeout = std::chrono::seconds(1));

}  // namespace driver_linux_test
