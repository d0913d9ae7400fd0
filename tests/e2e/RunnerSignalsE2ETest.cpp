/*
 * Checks that linkwarp-run, started by the rig inside namespace A, ends on SIGTERM or SIGINT while
 * it is blocked on a daemon that never replies. A SilentDaemon listens on the rig's socket path in
 * place of tsrdrv. Each case starts a runner, waits until the daemon has received its first
 * request, then sends the signal. It expects exit code 128 plus the signal number and a "Stopped
 * by" line on standard error.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"
#include "tests/e2e/RunnerRig.h"

namespace e2e_test {
namespace {

using namespace std::chrono_literals;

// A daemon that takes connections and requests and never answers: the runner waits in its first
// call, outside the emulation loop, where only the signal watcher can end it.
class SilentDaemon {
 public:
  explicit SilentDaemon(const std::string& path)
      : listener_(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy stops one byte short of sun_path, so the zero-initialised address keeps its
    // terminating zero.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // ok_ is false when socket, bind or listen fails; bind also fails when a file already exists
    // at the path.
    ok_ = listener_ && ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(listener_.get(), 8) == 0;
  }
  bool Ok() const { return ok_; }

  // Until a client has connected and sent a request, within the bound; the connection stays open.
  bool WaitForRequest(std::chrono::milliseconds bound) {
    pollfd listening{listener_.get(), POLLIN, 0};
    // A timeout or poll error returns false before anything is accepted.
    if (::poll(&listening, 1, static_cast<int>(bound.count())) != 1) return false;
    // The accepted descriptor is kept in clients_, so the runner's connection stays open and
    // unanswered until the daemon object is destroyed.
    clients_.emplace_back(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!clients_.back()) return false;
    pollfd request{clients_.back().get(), POLLIN, 0};
    // Each poll may use the whole bound, so the wait can last up to twice the bound. poll also
    // reports a hang-up as ready, which is why POLLIN is checked on its own.
    return ::poll(&request, 1, static_cast<int>(bound.count())) == 1 && (request.revents & POLLIN) != 0;
  }

 private:
  platform::FileDescriptor listener_;
  std::vector<platform::FileDescriptor> clients_;
  bool ok_ = false;
};

TEST(RunnerSignalsE2ETest, ASignalEndsTheRunnerWhileTheDaemonDoesNotAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  RunnerRig rig;
  SilentDaemon daemon(rig.Socket());
  ASSERT_TRUE(daemon.Ok()) << rig.Socket();
  const std::string profile = rig.WriteFile("profile.xml", ProfileXml(ProfileChoice{}));
  const struct {
    std::vector<std::string> Args;
    int Signal;
  } cases[] = {
      {{"--list-adapters"}, SIGTERM},
      {{"--check", profile}, SIGINT},
      {{"--adapter", "lwa", "-runtime:30", profile}, SIGTERM},
      {{"--adapter", "lwa", profile}, SIGINT},
  };
  for (const auto& c : cases) {
    // The case name used in failure messages, e.g. "--check SIGINT".
    const std::string name = c.Args.front() + (c.Signal == SIGINT ? " SIGINT" : " SIGTERM");
    std::unique_ptr<Process> runner = rig.StartRunner(c.Args);
    ASSERT_TRUE(daemon.WaitForRequest(10s)) << name << "\n" << runner->Errors();
    ASSERT_TRUE(runner->Signal(c.Signal)) << name;
    // SIGTERM (15) should give exit code 143 and SIGINT (2) should give 130.
    EXPECT_EQ(runner->WaitForExit(5s), 128 + c.Signal) << name << "\n" << runner->Errors();
    EXPECT_NE(runner->Errors().find(c.Signal == SIGINT ? "Stopped by SIGINT" : "Stopped by SIGTERM"),
              std::string::npos)
        << name << "\n" << runner->Errors();
  }
}

}  // namespace
}  // namespace e2e_test
