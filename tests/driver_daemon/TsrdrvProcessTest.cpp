/*
 * Runs the real daemon binary inside namespace A of a namespace pair, started and stopped through
 * its scripts, and checks from outside what it leaves behind. SetUp makes a temporary directory
 * for the socket, pid file and log, and confirms that A can ping B before anything starts. Start
 * keeps the pid the start script prints, and TearDown uses that pid to stop or kill whatever a
 * failed test left running. Each test connects a client and turns on both redirect modes. It then
 * ends the daemon by SIGTERM or SIGKILL and checks the socket, the capture links, the tcx programs
 * and that pings get through again.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "driverapi/Records.h"
#include "driverapi/TsrApi.h"
#include "platform/FileDescriptor.h"
#include "tests/driver_daemon/DaemonRig.h"

namespace driver_daemon_test {
namespace {

using driver_linux_test::NamespacePair;
using driver_linux_test::RunCommand;

// The real binary, started and stopped with the scripts the demo uses, inside namespace A.
class TsrdrvProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and BPF";
    char pattern[] = "/tmp/tsrdrv-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
    pair_ = std::make_unique<NamespacePair>();
    ASSERT_EQ(PingFromA(3), 3);
  }

  void TearDown() override {
    // Whatever a failed test left running is stopped by its own PID.
    if (pid_ > 0) {
      // If the stop script exits non-zero, the process is killed outright by the recorded pid.
      if (RunCommand({Script("tsrdrv-stop"), "--pidfile", PidFile()}).ExitCode != 0) ::kill(pid_, SIGKILL);
    }
    pair_.reset();
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }

  std::string Script(const char* name) const { return std::string(LINKWARP_SCRIPTS_DIR) + "/" + name; }
  std::string Socket() const { return directory_ + "/TSRDRV.sock"; }
  std::string PidFile() const { return directory_ + "/tsrdrv.pid"; }

  bool SocketExists() const {
    struct stat status {};
    return ::stat(Socket().c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
  }

  void Start() {
    const auto started = RunCommand({Script("tsrdrv-start"), "--netns", pair_->A(), "--socket", Socket(), "--pidfile",
                                     PidFile(), "--log", directory_ + "/tsrdrv.log", "--binary", TSRDRV_BINARY});
    ASSERT_EQ(started.ExitCode, 0) << started.Output;
    // The script's output is read as the pid. std::stoi throws if the output does not begin with a
    // number.
    pid_ = std::stoi(started.Output);
    ASSERT_GT(pid_, 0);
  }

  // True once the process has ended, within the bound.
  bool WaitForExit(std::chrono::milliseconds bound) {
    // pidfd_open fails for a pid that no longer exists, and that counts as already exited.
    // Otherwise the pidfd becomes readable when the process ends, so poll returns 1 on exit and 0
    // when the bound runs out.
    platform::FileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (!process) return true;  // already gone and reaped
    pollfd fd{process.get(), POLLIN, 0};
    return ::poll(&fd, 1, static_cast<int>(bound.count())) == 1;
  }

  int PingFromA(int count) {
    int replies = 0;
    driver_linux_test::RunInNamespace(pair_->A(), [&] { replies = driver_linux_test::Ping(pair_->AddressB(), count); });
    return replies;
  }

  // The handle of "\DEVICE\lwa" in the daemon's list.
  driverapi::AdapterHandle InsideHandle(driverapi::TsrApi& api) {
    driverapi::AdapterList list{};
    if (!api.GetTcpipBoundAdaptersInfo(list)) return 0;
    // Count comes from the daemon, so the loop also stops at kMaxAdapters to stay inside the Names
    // and Handles arrays.
    for (std::uint32_t i = 0; i < list.Count && i < driverapi::kMaxAdapters; ++i) {
      if (std::string(list.Names[i]) == "\\DEVICE\\lwa") return list.Handles[i];
    }
    return 0;
  }

  std::string directory_;
  std::unique_ptr<NamespacePair> pair_;
  pid_t pid_ = 0;
};

TEST_F(TsrdrvProcessTest, StopsCleanlyOnSigterm) {
  Start();
  EXPECT_TRUE(SocketExists());
  {
    const auto api = driverapi::TsrApi::Connect(Socket());
    ASSERT_TRUE(api->IsDriverLoaded());
    const auto handle = InsideHandle(*api);
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(api->SetAdapterMode({handle, driverapi::MODE_SEND_REDIRECT | driverapi::MODE_RECV_REDIRECT}));
    EXPECT_TRUE(HasCaptureLinks(pair_->A()));
    // The client stays connected: the daemon's stop, not the client's close, must end interception.
    const auto stopped = RunCommand({Script("tsrdrv-stop"), "--pidfile", PidFile()});
    EXPECT_EQ(stopped.ExitCode, 0);
  }
  EXPECT_TRUE(WaitForExit(std::chrono::seconds(1)));
  // Cleared so that TearDown does not try to stop a process that has already exited.
  pid_ = 0;
  EXPECT_FALSE(SocketExists());
  EXPECT_FALSE(HasCaptureLinks(pair_->A())) << LinksOf(pair_->A());
  EXPECT_EQ(TcxPrograms(pair_->A(), pair_->InsideIndex()), (std::array<int, 2>{0, 0}));
  EXPECT_EQ(PingFromA(3), 3);
}

TEST_F(TsrdrvProcessTest, KilledDaemonFailsOpenAndTheNextStartCleansUp) {
  Start();
  const auto api = driverapi::TsrApi::Connect(Socket());
  const auto handle = InsideHandle(*api);
  ASSERT_NE(handle, 0u);
  ASSERT_TRUE(api->SetAdapterMode({handle, driverapi::MODE_SEND_REDIRECT | driverapi::MODE_RECV_REDIRECT}));
  // With both directions redirected and no client relaying frames, the echo gets no reply.
  EXPECT_EQ(PingFromA(1), 0);

  ASSERT_EQ(::kill(pid_, SIGKILL), 0);
  ASSERT_TRUE(WaitForExit(std::chrono::seconds(5)));
  pid_ = 0;
  // The hooks died with the process: the next echo, answered within a second, goes through.
  EXPECT_EQ(TcxPrograms(pair_->A(), pair_->InsideIndex()), (std::array<int, 2>{0, 0}));
  EXPECT_EQ(PingFromA(1), 1);
  EXPECT_TRUE(HasCaptureLinks(pair_->A()));  // left for the next start

  Start();
  // The second start removes the capture links the killed daemon left behind.
  EXPECT_FALSE(HasCaptureLinks(pair_->A())) << LinksOf(pair_->A());
  EXPECT_EQ(PingFromA(3), 3);
  // A clean stop here, with pid_ cleared after it, leaves TearDown nothing to kill.
  EXPECT_EQ(RunCommand({Script("tsrdrv-stop"), "--pidfile", PidFile()}).ExitCode, 0);
  pid_ = 0;
}

}  // namespace
}  // namespace driver_daemon_test
