#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/RunnerRig.h"

namespace e2e_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStarted = "Emulation started";
constexpr const char* kNoDriver =
    "Unable to initialise the network driver. Please reboot the system or reinstall this application.";

int CountLines(const std::string& text, const std::string& start) {
  int count = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (text.compare(at, start.size(), start) == 0) ++count;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return count;
}

class RunnerE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and BPF";
    ASSERT_TRUE(HavePing()) << "ping is not installed: install the iputils-ping package (scripts/deps)";
    rig_ = std::make_unique<RunnerRig>();
    const PingResult baseline = rig_->Ping(2);
    ASSERT_EQ(baseline.Received, 2) << baseline.Output;
  }

  void TearDown() override {
    // The runner first, so the daemon sees its client leave; then the daemon and namespaces.
    if (runner_) {
      runner_->Signal(SIGINT);
      runner_->WaitForExit(10s);
      runner_.reset();
    }
    rig_.reset();
  }

  void StartDaemon() {
    std::string why;
    ASSERT_TRUE(rig_->StartDaemon(why)) << why;
  }

  // A runner on the inside veth with the profile, once its emulation has started.
  void StartRunner(const ProfileChoice& choice, int runTime = 60) {
    const std::string profile = rig_->WriteFile("profile.xml", ProfileXml(choice));
    runner_ = rig_->StartRunner({"--adapter", "lwa", "-runtime:" + std::to_string(runTime), profile});
    ASSERT_TRUE(runner_->WaitForOutput(kStarted, 15s)) << runner_->Output() << runner_->Errors();
    ASSERT_TRUE(rig_->WaitForInterception(10s)) << rig_->Links();
    ASSERT_TRUE(rig_->HasCaptureLinks()) << rig_->Links();
    // The daemon lets frames caught while the hooks go in pass untouched; one echo spans the rest
    // of that change, whatever becomes of it.
    rig_->Ping(1);
  }

  // Ends the runner with SIGINT and expects a clean exit with a summary.
  void StopRunner() {
    ASSERT_TRUE(runner_->Signal(SIGINT));
    EXPECT_EQ(runner_->WaitForExit(15s), 0) << runner_->Errors();
    EXPECT_NE(runner_->Output().find("Summary: "), std::string::npos) << runner_->Output();
  }

  void ExpectAdapterRestored() {
    EXPECT_FALSE(rig_->HasCaptureLinks()) << rig_->Links();
    EXPECT_EQ(rig_->TcxPrograms(), (std::pair<int, int>{0, 0}));
    const PingResult ping = rig_->Ping(3);
    EXPECT_EQ(ping.Received, 3) << ping.Output;
    ASSERT_TRUE(ping.AverageMs) << ping.Output;
    EXPECT_LT(*ping.AverageMs, 1.0) << ping.Output;
    std::printf("RTT after the runner stopped: %.3f ms\n", *ping.AverageMs);
  }

  std::unique_ptr<RunnerRig> rig_;
  std::unique_ptr<Process> runner_;
};

TEST_F(RunnerE2ETest, FixedLatencyBothWaysDelaysEachEchoTwice) {
  StartDaemon();
  ProfileChoice choice;
  choice.Latency = true;
  choice.Delay = 50;
  StartRunner(choice);
  EXPECT_NE(runner_->Output().find("Adapter: lwa\n"), std::string::npos) << runner_->Output();

  // Now and then one echo comes back several milliseconds late on a loaded two-core machine, which
  // alone moves an average of five past the tolerance: the median of each round is what is judged.
  // No echo is ever early.
  std::vector<double> medians;
  for (int round = 0; round < 3; ++round) {
    const PingResult ping = rig_->Ping(5);
    ASSERT_EQ(ping.Transmitted, 5) << ping.Output;
    ASSERT_EQ(ping.Received, 5) << ping.Output;
    ASSERT_TRUE(ping.MinimumMs && ping.MedianMs()) << ping.Output;
    EXPECT_GE(*ping.MinimumMs, 100.0) << ping.Output;
    medians.push_back(*ping.MedianMs());
    std::printf("measured RTT with 50 ms each way: median %.3f ms (min %.3f, avg %.3f)\n", medians.back(),
                *ping.MinimumMs, ping.AverageMs.value_or(0));
    if (std::abs(medians.back() - 100.0) <= 2.0) break;
  }
  EXPECT_NEAR(medians.back(), 100.0, 2.0) << "round medians: " << ::testing::PrintToString(medians);
  RecordProperty("rtt_median_ms", std::to_string(medians.back()));

  StopRunner();
  EXPECT_EQ(CountLines(runner_->Output(), "Summary: "), 1);
}

struct LossCase {
  const char* Name;
  int Direction;
  bool Filter;  // only frames of a protocol that never occurs here are emulated
  int Replies;  // of 3
};

class RunnerLossTest : public RunnerE2ETest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(RunnerLossTest, FixedNumberOneLosesEveryEmulatedFrame) {
  const LossCase& c = GetParam();
  StartDaemon();
  ProfileChoice choice;
  choice.Direction = c.Direction;
  choice.Loss = true;
  choice.LossType = 1;
  choice.LossImpact = 1;
  choice.Filter = c.Filter;
  choice.FilterScope = 1;
  choice.FilterProtocol = 5;  // IPv4 GRE
  StartRunner(choice);

  const PingResult ping = rig_->Ping(3);
  EXPECT_EQ(ping.Transmitted, 3) << ping.Output;
  EXPECT_EQ(ping.Received, c.Replies) << ping.Output;
  StopRunner();
}

INSTANTIATE_TEST_SUITE_P(Loss, RunnerLossTest,
                         ::testing::Values(LossCase{"Incoming", 0, false, 0}, LossCase{"Outgoing", 1, false, 0},
                                           LossCase{"BothFilteredToNothing", 2, true, 3}),
                         [](const ::testing::TestParamInfo<LossCase>& param) { return param.param.Name; });

TEST_F(RunnerE2ETest, SigintInTheMiddleOfARunRestoresTheAdapter) {
  StartDaemon();
  ProfileChoice choice;
  choice.Latency = true;
  choice.Delay = 50;
  StartRunner(choice);
  const PingResult during = rig_->Ping(2);
  ASSERT_EQ(during.Received, 2) << during.Output;
  ASSERT_TRUE(during.AverageMs);
  EXPECT_GT(*during.AverageMs, 90.0) << "the emulation was not in force: " << during.Output;

  StopRunner();
  ExpectAdapterRestored();
}

TEST_F(RunnerE2ETest, RunTimeLimitEndsTheRunByItself) {
  StartDaemon();
  StartRunner(ProfileChoice{}, 2);
  EXPECT_EQ(runner_->WaitForExit(20s), 0) << runner_->Output() << runner_->Errors();
  const std::string& output = runner_->Output();
  EXPECT_NE(output.find("Summary: 2 s "), std::string::npos) << output;
  EXPECT_EQ(CountLines(output, "Summary: "), 1) << output;
  EXPECT_EQ(CountLines(output, "Adapter: "), 1) << output;
  ExpectAdapterRestored();
}

TEST_F(RunnerE2ETest, KilledRunnerLeavesTheAdapterNormalWithinASecond) {
  StartDaemon();
  ProfileChoice choice;
  choice.Latency = true;
  choice.Delay = 50;
  StartRunner(choice);

  ASSERT_TRUE(runner_->Signal(SIGKILL));
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_EQ(runner_->WaitForExit(10s), -1);
  // The daemon resets the adapter when its last client's connection closes. An echo caught before
  // that is lost or comes back late, so a few short tries fit in the second.
  PingResult ping;
  const auto normal = [&] { return ping.Received == 1 && ping.AverageMs && *ping.AverageMs < 1.0; };
  for (int attempt = 0; attempt < 10 && !normal(); ++attempt) {
    if (std::chrono::steady_clock::now() - killed > 1s) break;
    ping = rig_->Ping(1, "0.2", "0.2");
  }
  ASSERT_TRUE(normal()) << "not back to normal within a second of the kill: " << ping.Output;
  std::printf("RTT after kill -9: %.3f ms\n", *ping.AverageMs);
  runner_.reset();
}

struct BadProfileCase {
  const char* Name;
  const char* Content;  // null: no file at all
  const char* Error;
};

class RunnerBadProfileTest : public RunnerE2ETest, public ::testing::WithParamInterface<BadProfileCase> {};

TEST_P(RunnerBadProfileTest, ExitsWithTwoAndTheReason) {
  const BadProfileCase& c = GetParam();
  StartDaemon();
  const std::string path = c.Content != nullptr ? rig_->WriteFile("bad.xml", c.Content)
                                                : rig_->Directory() + "/missing.xml";
  runner_ = rig_->StartRunner({"-runtime:5", path, "--adapter", "lwa"});
  EXPECT_EQ(runner_->WaitForExit(15s), 2);
  EXPECT_EQ(runner_->Errors(), std::string(c.Error) + "\n");
  EXPECT_EQ(runner_->Output(), "");
  EXPECT_FALSE(rig_->HasCaptureLinks()) << rig_->Links();
  runner_.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, RunnerBadProfileTest,
    ::testing::Values(
        BadProfileCase{"NotAnInteger",
                       "<simulator-profile><latency><delayfrom>fifty</delayfrom></latency></simulator-profile>",
                       "Unable to open the profile: 'fifty' is not a valid integer value"},
        BadProfileCase{"OtherRoot", "<profile/>", "Unable to open the profile: Incorrect profile supplied"},
        BadProfileCase{"Missing", nullptr, "Unable to open the profile: No such file or directory"}),
    [](const ::testing::TestParamInfo<BadProfileCase>& param) { return param.param.Name; });

TEST_F(RunnerE2ETest, WithoutTheDaemonExitsWithThree) {
  const std::string profile = rig_->WriteFile("profile.xml", ProfileXml(ProfileChoice{}));
  runner_ = rig_->StartRunner({"/runtime:5", profile});
  EXPECT_EQ(runner_->WaitForExit(15s), 3);
  EXPECT_EQ(runner_->Errors(), std::string(kNoDriver) + "\n");
  EXPECT_EQ(runner_->Output(), "");
  runner_.reset();
}

}  // namespace
}  // namespace e2e_test
