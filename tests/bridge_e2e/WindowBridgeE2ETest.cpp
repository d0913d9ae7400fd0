#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/Preferences.h"
#include "platform/SettingsStore.h"
#include "tests/bridge_e2e/BridgeRig.h"
#include "tests/bridge_e2e/Probes.h"
#include "tests/e2e/RunnerRig.h"

// The window against the real tsrdrv in H: the bridge setting the "Ethernet Bridge" dialog stores
// makes the window's Start join H's two ports, and a fixed latency of 50 ms on the emulated port
// shows as a round trip of about 100 ms between A and B.
namespace bridge_e2e_test {
namespace {

using namespace std::chrono_literals;
using e2e_test::Process;

constexpr int kDelayMs = 50;
constexpr std::uint16_t kProbePort = 47078;
// A round trip through the window's engine on a busy two-core machine, judged on the median.
constexpr double kLateByAtMostMs = 60.0;
constexpr double kClockSlackMs = 0.1;

config::TAdapterName NameOf(const std::string& text) {
  config::TAdapterName name{};
  std::memcpy(name.data(), text.data(), std::min(text.size(), name.size() - 1));
  return name;
}

class WindowBridgeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and BPF";
    ASSERT_TRUE(HavePing()) << "ping is not installed (scripts/deps)";
    char pattern[] = "/tmp/lw-window-bridge-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
    rig_ = std::make_unique<BridgeRig>();
    std::string why;
    ASSERT_TRUE(rig_->StartDaemon(why)) << why;
  }

  void TearDown() override {
    windows_.clear();  // killed and reaped if still running
    if (rig_ && HasFailure()) std::printf("tsrdrv's log:\n%s\n", rig_->DaemonLog().c_str());
    rig_.reset();
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }

  // linkwarp inside H on the rig's daemon, with this test's settings and instance folder.
  Process& StartWindow(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip", "netns", "exec", rig_->H(), "env",
                                     "TSRDRV_SOCKET=" + rig_->Socket(), "LINKWARP_CONFIG_DIR=" + directory_,
                                     "LINKWARP_INSTANCE_DIR=" + directory_, "XDG_RUNTIME_DIR=" + directory_,
                                     "LINKWARP_THEME=light", "QT_QPA_PLATFORM=offscreen", LINKWARP_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string errors = directory_ + "/window-" + std::to_string(windows_.size()) + ".err";
    windows_.push_back(std::make_unique<Process>(argv, errors));
    return *windows_.back();
  }

  // What the bridge dialog keeps on OK, saved as the window saves it when it closes.
  void StoreBridge(bool enabled) {
    platform::SettingsStore store(directory_ + "/settings");
    config::TPreferences preferences;
    preferences.Bridge.Enabled = enabled;
    preferences.Bridge.AdapterA = NameOf(BridgeRig::DeviceName(BridgeRig::kPortA));
    preferences.Bridge.AdapterB = NameOf(BridgeRig::DeviceName(BridgeRig::kPortB));
    config::SaveSettings(store, preferences);
    store.Save();
  }

  // Fixed latency on every frame, the emulated adapter chosen by its name.
  std::string WriteProfile(const char* adapter) {
    e2e_test::ProfileChoice choice;
    choice.Latency = true;
    choice.Delay = kDelayMs;
    std::string xml = e2e_test::ProfileXml(choice);
    const std::string general = "<general>";
    xml.insert(xml.find(general) + general.size(), std::string("<cardindex>") + adapter + "</cardindex>");
    const std::string path = directory_ + "/bridge.xml";
    std::ofstream(path) << xml;
    return path;
  }

  void Quit(Process& window) {
    Process& quit = StartWindow({"-quit"});
    EXPECT_EQ(quit.WaitForExit(20s), 0) << quit.Errors();
    EXPECT_EQ(window.WaitForExit(20s), 0) << window.Errors();
  }

  // Frames caught while the hooks go in pass untouched and stop at H: a few probes, each waited
  // for, span the rest of that change.
  bool CrossesBothWays() {
    const platform::FileDescriptor atA = OpenUdp(rig_->A(), "0.0.0.0", kProbePort);
    const platform::FileDescriptor atB = OpenUdp(rig_->B(), "0.0.0.0", kProbePort);
    const int a = atA.get(), b = atB.get();
    for (int attempt = 0; attempt < 10; ++attempt) {
      const auto there = SendProbe(a, rig_->Address(BridgeRig::kHostB), kProbePort, std::span(&b, 1), 1s);
      const auto back = SendProbe(b, rig_->Address(BridgeRig::kHostA), kProbePort, std::span(&a, 1), 1s);
      if (there[0] && back[0]) return true;
    }
    return false;
  }

  std::string directory_;
  std::unique_ptr<BridgeRig> rig_;
  std::vector<std::unique_ptr<Process>> windows_;
};

TEST_F(WindowBridgeE2ETest, StoredBridgeJoinsTheTwoPortsWithTheLatency) {
  // Nothing else joins A and B: H does no bridging or routing of its own.
  const PingResult before = Ping(rig_->A(), rig_->Address(BridgeRig::kHostB), 1);
  ASSERT_EQ(before.Received, 0) << before.Output;

  StoreBridge(true);
  Process& window = StartWindow({WriteProfile(BridgeRig::kPortA)});
  ASSERT_TRUE(rig_->WaitForInterception(20s)) << window.Errors();
  ASSERT_TRUE(CrossesBothWays()) << "no datagram crossed the bridge both ways\n" << window.Errors();

  // The request is delayed entering through port A, the reply leaving through it.
  const double expected = 2.0 * kDelayMs;
  double median = 0;
  for (int round = 0; round < 3; ++round) {
    const PingResult ping = Ping(rig_->A(), rig_->Address(BridgeRig::kHostB), 5);
    ASSERT_EQ(ping.Received, 5) << ping.Output;
    ASSERT_EQ(ping.TimesMs.size(), 5u) << ping.Output;
    EXPECT_GE(*std::min_element(ping.TimesMs.begin(), ping.TimesMs.end()), expected - kClockSlackMs) << ping.Output;
    median = Median(ping.TimesMs);
    std::printf("RTT A -> B over the window's bridge, 50 ms fixed on port A: %s, median %.3f ms\n",
                Describe(ping.TimesMs).c_str(), median);
    if (median <= expected + kLateByAtMostMs) break;
  }
  EXPECT_GE(median, expected);
  EXPECT_LE(median, expected + kLateByAtMostMs);

  Quit(window);
  // Quitting stopped the bridge: both ports back in normal mode, A and B apart again.
  for (int look = 0; look < 500 && (rig_->TcxPrograms(BridgeRig::kPortA) != std::pair<int, int>{0, 0} ||
                                    rig_->TcxPrograms(BridgeRig::kPortB) != std::pair<int, int>{0, 0});
       ++look)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rig_->TcxPrograms(BridgeRig::kPortA), (std::pair<int, int>{0, 0}));
  EXPECT_EQ(rig_->TcxPrograms(BridgeRig::kPortB), (std::pair<int, int>{0, 0}));
  const PingResult after = Ping(rig_->A(), rig_->Address(BridgeRig::kHostB), 1);
  EXPECT_EQ(after.Received, 0) << "still joined after the window closed: " << after.Output;
  // The setting the window loaded is the one it saves again.
  const platform::SettingsStore saved(directory_ + "/settings");
  config::TPreferences preferences;
  config::LoadSettings(saved, preferences, {});
  EXPECT_TRUE(preferences.Bridge.Enabled);
  EXPECT_STREQ(preferences.Bridge.AdapterB.data(), BridgeRig::DeviceName(BridgeRig::kPortB).c_str());
}

}  // namespace
}  // namespace bridge_e2e_test
