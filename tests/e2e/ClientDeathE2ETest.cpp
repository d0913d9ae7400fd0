// The daemon with more than one client: a runner that dies takes its interception with it while
// another client stays connected, and frames the daemon drops while a runner is stopped reach that
// runner's summary.
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "driverapi/TsrApi.h"
#include "tests/e2e/RunnerRig.h"
#include "tests/runner/FlatJson.h"

namespace e2e_test {
namespace {

using namespace std::chrono_literals;
using driver_linux_test::NamespacePair;

constexpr const char* kStarted = "Emulation started";

class ClientDeathE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and BPF";
    ASSERT_TRUE(HavePing()) << "ping is not installed: install the iputils-ping package (scripts/deps)";
    rig_ = std::make_unique<RunnerRig>();
    std::string why;
    ASSERT_TRUE(rig_->StartDaemon(why)) << why;
    // Another client of the same daemon, connected for the whole test and doing nothing.
    idle_ = driverapi::TsrApi::Connect(rig_->Socket());
    ASSERT_TRUE(idle_ && idle_->IsDriverLoaded());
  }

  void TearDown() override {
    // The runners first, so the daemon sees its clients leave; then the daemon and namespaces.
    for (std::unique_ptr<Process>* process : {&second_, &runner_}) {
      if (*process) {
        (*process)->Signal(SIGCONT);
        (*process)->Signal(SIGINT);
        (*process)->WaitForExit(10s);
        process->reset();
      }
    }
    idle_.reset();
    rig_.reset();
  }

  std::string Profile(int delay) {
    ProfileChoice choice;
    choice.Latency = true;
    choice.Delay = delay;
    return rig_->WriteFile("profile.xml", ProfileXml(choice));
  }

  // A runner on the inside veth, once its emulation has started and the veth is hooked.
  std::unique_ptr<Process> StartRunner(const std::vector<std::string>& extra, const char* started = kStarted) {
    std::vector<std::string> args = {"--adapter", std::string(NamespacePair::kInside), "-runtime:60"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto runner = rig_->StartRunner(args);
    EXPECT_TRUE(runner->WaitForOutput(started, 15s)) << runner->Output() << runner->Errors();
    EXPECT_TRUE(rig_->WaitForInterception(10s)) << rig_->Links();
    return runner;
  }

  // The daemon's drop count of the inside veth, asked by the idle client.
  std::optional<std::uint64_t> DaemonDrops() {
    driverapi::AdapterList list{};
    if (!idle_->GetTcpipBoundAdaptersInfo(list)) return std::nullopt;
    const int position = driverapi::FindAdapterIndex(list, std::string("\\DEVICE\\") + NamespacePair::kInside);
    if (position < 1) return std::nullopt;
    driverapi::AdapterStatistics statistics{};
    if (!idle_->GetAdapterStatistics(list.Handles[position - 1], statistics)) return std::nullopt;
    return statistics.FramesDropped;
  }

  std::unique_ptr<RunnerRig> rig_;
  std::unique_ptr<driverapi::TsrApi> idle_;
  std::unique_ptr<Process> runner_;
  std::unique_ptr<Process> second_;
};

TEST_F(ClientDeathE2ETest, AKilledRunnersInterfaceIsBackWithinASecondWhileAnotherClientStays) {
  runner_ = StartRunner({Profile(50)});
  ASSERT_FALSE(HasFailure());
  const PingResult delayed = rig_->Ping(1, "0.2", "2");
  ASSERT_EQ(delayed.Received, 1) << delayed.Output;
  ASSERT_GE(delayed.MinimumMs.value_or(0), 100.0) << delayed.Output;

  ASSERT_TRUE(runner_->Signal(SIGKILL));
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_EQ(runner_->WaitForExit(10s), -1);
  const PingResult ping = rig_->PingUntilNormal(killed, 1s);
  ASSERT_TRUE(RunnerRig::Normal(ping)) << "not back to normal within a second of the kill: " << ping.Output;
  EXPECT_FALSE(rig_->HasCaptureLinks()) << rig_->Links();
  runner_.reset();

  // The interface is free for the next runner, and the idle client never noticed.
  second_ = StartRunner({Profile(50)});
  ASSERT_FALSE(HasFailure()) << second_->Errors();
  ASSERT_TRUE(second_->Signal(SIGINT));
  EXPECT_EQ(second_->WaitForExit(15s), 0) << second_->Errors();
  second_.reset();
  EXPECT_TRUE(idle_->IsDriverLoaded());
}

// While the runner is stopped nobody empties its rings: once they are full the daemon drops the
// interface's frames, and the runner's summary counts them, the engine itself having dropped none.
TEST_F(ClientDeathE2ETest, FramesDroppedWhileTheRunnerIsStoppedAreInItsSummary) {
  const std::optional<std::uint64_t> before = DaemonDrops();
  ASSERT_TRUE(before);
  runner_ = StartRunner({"--json", Profile(1)}, "\"type\":\"started\"");
  ASSERT_FALSE(HasFailure());

  ASSERT_TRUE(runner_->Signal(SIGSTOP));
  // More echo requests than the runner's rings hold (8 areas of 512 frames), sent at once.
  const PingResult flood = rig_->Ping(6000, "0.01", "1", {"-q", "-l", "6000"});
  ASSERT_GE(flood.Transmitted, 5000) << flood.Output.substr(0, 2000);
  ASSERT_TRUE(runner_->Signal(SIGCONT));
  ASSERT_TRUE(runner_->Signal(SIGINT));
  ASSERT_EQ(runner_->WaitForExit(20s), 0) << runner_->Errors();

  const std::optional<std::uint64_t> after = DaemonDrops();
  ASSERT_TRUE(after);
  const std::uint64_t daemon = *after - *before;
  EXPECT_GT(daemon, 0u);
  std::optional<std::int64_t> summaryDropped;
  std::istringstream lines(runner_->Output());
  for (std::string line; std::getline(lines, line);) {
    const auto object = runner_test::ParseFlatJson(line);
    if (object && runner_test::StringMember(*object, "type") == "summary")
      summaryDropped = runner_test::IntegerMember(*object, "packets_dropped");
  }
  ASSERT_TRUE(summaryDropped) << runner_->Output();
  EXPECT_EQ(*summaryDropped, static_cast<std::int64_t>(daemon)) << runner_->Output();
  std::printf("frames dropped by the daemon while the runner was stopped: %llu of %d\n",
              static_cast<unsigned long long>(daemon), flood.Transmitted);
}

}  // namespace
}  // namespace e2e_test
