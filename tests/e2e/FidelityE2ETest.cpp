#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/Preferences.h"
#include "platform/SettingsStore.h"
#include "tests/e2e/RunnerRig.h"
#include "tests/runner/FlatJson.h"

// The run report against what outside tools measured on the same link: ping's own count of lost
// echoes, and the limit the shaper was given.
namespace e2e_test {
namespace {

using namespace std::chrono_literals;
using runner_test::IntegerMember;
using runner_test::JsonObject;
using runner_test::NumberMember;

class FidelityE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and BPF";
    ASSERT_TRUE(HavePing()) << "ping is not installed: install the iputils-ping package (scripts/deps)";
    rig_ = std::make_unique<RunnerRig>();
    std::string why;
    ASSERT_TRUE(rig_->StartDaemon(why)) << why;
  }

  void TearDown() override {
    if (runner_) {
      runner_->Signal(SIGINT);
      runner_->WaitForExit(10s);
      runner_.reset();
    }
    rig_.reset();
  }

  void StartRunner(const ProfileChoice& choice) {
    runner_ = rig_->StartRunner(
        {"--adapter", "lwa", "--json", "-runtime:120", rig_->WriteFile("profile.xml", ProfileXml(choice))});
    ASSERT_TRUE(runner_->WaitForOutput("\"type\":\"started\"", 15s)) << runner_->Output() << runner_->Errors();
    ASSERT_TRUE(rig_->WaitForInterception(10s)) << rig_->Links();
  }

  // Stops the runner and returns its report line.
  JsonObject StopForReport() {
    EXPECT_TRUE(runner_->Signal(SIGINT));
    EXPECT_EQ(runner_->WaitForExit(20s), 0) << runner_->Errors();
    std::istringstream lines(runner_->Output());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"type\":\"report\"") == std::string::npos) continue;
      if (const std::optional<JsonObject> report = runner_test::ParseFlatJson(line)) return *report;
      ADD_FAILURE() << "not JSON: " << line;
    }
    ADD_FAILURE() << "no report line:\n" << runner_->Output();
    return {};
  }

  static double Number(const JsonObject& report, const std::string& key) {
    const std::optional<double> value = NumberMember(report, key);
    EXPECT_TRUE(value) << key;
    return value.value_or(-1);
  }

  std::unique_ptr<RunnerRig> rig_;
  std::unique_ptr<Process> runner_;
};

// Four standard deviations of the share of n independent trials with chance p.
double BinomialBound(double p, double n) { return 4 * std::sqrt(p * (1 - p) / n); }

TEST_F(FidelityE2ETest, FiftyMillisecondsAndFivePercentLossAreWhatTheReportAndPingSee) {
  ProfileChoice choice;
  choice.Latency = true;
  choice.Delay = 50;
  choice.Loss = true;
  choice.LossImpact = 50;  // of the resolution 1000: 5 %
  StartRunner(choice);
  const PingResult ping = rig_->Ping(2000, "0.002", "1", {"-q"});
  ASSERT_EQ(ping.Transmitted, 2000) << ping.Output;
  const JsonObject report = StopForReport();

  for (const char* way : {"out", "in"}) {
    SCOPED_TRACE(way);
    const std::string w = way;
    const double mean = Number(report, w + "_delay_given_mean_ms");
    const double decided = Number(report, w + "_frames_in");
    const double lossShare = Number(report, w + "_loss_share");
    std::printf("%s: %.0f frames, delay given mean %.3f ms (median %.3f, p99 %.3f, max %.3f), loss %.4f (asked %.4f)\n",
                way, decided, mean, Number(report, w + "_delay_given_median_ms"), Number(report, w + "_delay_given_p99_ms"),
                Number(report, w + "_delay_given_max_ms"), lossShare, Number(report, w + "_loss_asked"));
    EXPECT_NEAR(mean, 50.0, 0.2);
    EXPECT_DOUBLE_EQ(Number(report, w + "_delay_asked_mean_ms"), 50.0);
    EXPECT_NEAR(Number(report, w + "_loss_asked"), 0.05, 1e-9);
    EXPECT_NEAR(lossShare, 0.05, BinomialBound(0.05, decided));
  }
  // An echo is lost when its request is lost on the way out or its reply on the way in: ping's count
  // of missing replies is the report's losses of both ways, apart from the few other frames of the run
  // (the address resolution, the first echo before the count).
  const auto lost = [&](const char* key) { return IntegerMember(report, key).value_or(-1); };
  const std::int64_t reportLost = lost("out_loss") + lost("in_loss");
  const std::int64_t pingLost = ping.Transmitted - ping.Received;
  std::printf("ping lost %lld of %d, the report %lld\n", static_cast<long long>(pingLost), ping.Transmitted,
              static_cast<long long>(reportLost));
  EXPECT_LE(std::abs(reportLost - pingLost), 6) << ping.Output;
  const double both = 1 - 0.95 * 0.95;
  EXPECT_NEAR(static_cast<double>(pingLost) / ping.Transmitted, both, BinomialBound(both, ping.Transmitted));
}

TEST_F(FidelityE2ETest, OneMegabitIsTheRateTheReportSeesReleased) {
  ASSERT_TRUE(driver_linux_test::RunCommand({"iperf3", "--version"}).ExitCode == 0)
      << "iperf3 is not installed (scripts/deps installs it)";
  {
    // A queue of 100 frames, as a router would keep, so TCP sees its losses and stays at the rate.
    // The runner reads it from the rig's settings store before the profile.
    platform::SettingsStore store(rig_->Directory() + "/settings");
    config::TPreferences preferences;
    preferences.MaxQueueSize = 100;
    config::SaveSettings(store, preferences);
    store.Save();
  }
  ProfileChoice choice;
  choice.Rate = "1000000";
  StartRunner(choice);
  const std::string port = "5211";
  Process server({"ip", "netns", "exec", rig_->Pair().B(), "iperf3", "-s", "-1", "-p", port, "-B",
                  rig_->Pair().AddressB()},
                 rig_->Directory() + "/iperf3-server.err");
  for (int i = 0; i < 100; ++i) {
    const auto listening =
        driver_linux_test::RunCommand({"ip", "netns", "exec", rig_->Pair().B(), "ss", "-Hltn", "sport = :" + port});
    if (listening.Output.find(":" + port) != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  const auto client = driver_linux_test::RunCommand(
      {"ip", "netns", "exec", rig_->Pair().A(), "iperf3", "-c", rig_->Pair().AddressB(), "-p", port, "-t", "12"}, 60s);
  ASSERT_EQ(client.ExitCode, 0) << client.Output;
  const JsonObject report = StopForReport();
  const double limit = Number(report, "out_rate_limit_bps");
  const double median = Number(report, "out_rate_median_bps");
  std::printf("released per second through 1 Mbit/s: median %.0f, mean %.0f, max %.0f bit/s over %lld s; "
              "shaper wait mean %.1f ms, %lld dropped by the full queue\n",
              median, Number(report, "out_rate_mean_bps"), Number(report, "out_rate_max_bps"),
              static_cast<long long>(IntegerMember(report, "out_rate_seconds").value_or(0)),
              Number(report, "out_shaper_wait_mean_ms"), static_cast<long long>(IntegerMember(report, "out_queue_full_drops").value_or(0)));
  EXPECT_EQ(limit, 1e6);
  EXPECT_GE(IntegerMember(report, "out_rate_seconds").value_or(0), 10);
  EXPECT_NEAR(median, 1e6, 0.02 * 1e6);
}

}  // namespace
}  // namespace e2e_test
