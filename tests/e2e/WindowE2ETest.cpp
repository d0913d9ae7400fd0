#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/Preferences.h"
#include "config/Profile.h"
#include "platform/SettingsStore.h"
#include "tests/e2e/RunnerRig.h"

// The window against the real tsrdrv: a latency of 50 ms each way shows as a round trip of about
// 100 ms while the emulation runs, and is gone once it stops.
namespace e2e_test {
namespace {

using namespace std::chrono_literals;
using driver_linux_test::RunCommand;

// Ctrl+Alt+K as the settings keep a hot key: the virtual-key code and the modifier bits. A letter,
// because Xvfb's keymap makes xdotool remap function keys to spare key codes.
constexpr int kHotkey = 0x4B | 0x4000 | 0x8000;
constexpr const char* kHotkeyKeys = "ctrl+alt+k";

bool Have(const char* program) { return RunCommand({"sh", "-c", std::string("command -v ") + program}).ExitCode == 0; }

class WindowE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and BPF";
    ASSERT_TRUE(HavePing()) << "ping is not installed (scripts/deps)";
    rig_ = std::make_unique<RunnerRig>();
    std::string why;
    ASSERT_TRUE(rig_->StartDaemon(why)) << why;
    const PingResult baseline = rig_->Ping(2);
    ASSERT_EQ(baseline.Received, 2) << baseline.Output;
  }
  void TearDown() override {
    windows_.clear();
    xvfb_.reset();
    if (rig_) rig_->StopDaemon();
  }

  // linkwarp inside namespace A with the rig's daemon, settings and instance folder.
  Process& StartWindow(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
    std::vector<std::string> argv = {"ip", "netns", "exec", rig_->Pair().A(), "env",
                                     "TSRDRV_SOCKET=" + rig_->Socket(), "LINKWARP_CONFIG_DIR=" + rig_->Directory(),
                                     "LINKWARP_INSTANCE_DIR=" + rig_->Directory(), "LINKWARP_THEME=light"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(LINKWARP_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string errors = rig_->Directory() + "/window-" + std::to_string(windows_.size()) + ".err";
    windows_.push_back(std::make_unique<Process>(argv, errors));
    return *windows_.back();
  }

  // Until the daemon has released the inside veth, within the bound.
  bool WaitForRelease(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (int look = 0; look < 1000 && std::chrono::steady_clock::now() < deadline; ++look) {
      if (rig_->TcxPrograms() == std::pair<int, int>{0, 0}) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  void ExpectDelayed() {
    const PingResult ping = rig_->Ping(5, "0.2", "2");
    ASSERT_EQ(ping.Received, 5) << ping.Output;
    ASSERT_TRUE(ping.MedianMs()) << ping.Output;
    EXPECT_GE(*ping.MedianMs(), 95.0) << ping.Output;
    EXPECT_LE(*ping.MedianMs(), 160.0) << ping.Output;
  }

  void ExpectUndelayed() {
    const PingResult ping = rig_->Ping(5);
    ASSERT_EQ(ping.Received, 5) << ping.Output;
    ASSERT_TRUE(ping.MedianMs()) << ping.Output;
    EXPECT_LT(*ping.MedianMs(), 1.0) << ping.Output;
  }

  // Asks the running window to close, as a second instance with the quit switch does.
  void Quit(Process& window, const std::vector<std::string>& environment) {
    Process& quit = StartWindow({"-quit"}, environment);
    EXPECT_EQ(quit.WaitForExit(20s), 0) << quit.Errors();
    EXPECT_EQ(window.WaitForExit(20s), 0) << window.Errors();
  }

  std::string LatencyProfile() {
    ProfileChoice choice;
    choice.Latency = true;
    choice.Delay = 50;
    return ProfileXml(choice);
  }

  std::unique_ptr<RunnerRig> rig_;
  std::unique_ptr<Process> xvfb_;
  std::vector<std::unique_ptr<Process>> windows_;
};

TEST_F(WindowE2ETest, ProfileStartsTheLatencyAndQuitStopsIt) {
  const std::string profile = rig_->WriteFile("latency.xml", LatencyProfile());
  const std::vector<std::string> offscreen = {"QT_QPA_PLATFORM=offscreen"};
  Process& window = StartWindow({profile}, offscreen);
  ASSERT_TRUE(rig_->WaitForInterception(15s)) << window.Errors();
  ExpectDelayed();
  Quit(window, offscreen);
  ASSERT_TRUE(WaitForRelease(10s));
  ExpectUndelayed();
  // Closing kept the profile in the settings for the next start.
  const platform::SettingsStore store(rig_->Directory() + "/settings");
  EXPECT_TRUE(store.Read(config::kProfileStoreKey, config::kProfileStoreValue).has_value());
}

TEST_F(WindowE2ETest, HotKeyStartsAndStopsTheEmulation) {
  if (!Have("Xvfb") || !Have("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are needed (scripts/deps)";
  xvfb_ = std::make_unique<Process>(
      std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
      rig_->Directory() + "/xvfb.err");
  ASSERT_TRUE(xvfb_->WaitForOutput("\n", 15s)) << xvfb_->Errors();
  const std::string display = ":" + xvfb_->Output().substr(0, xvfb_->Output().find('\n'));

  // The stored profile loads at start without starting; the hot key starts it.
  {
    platform::SettingsStore store(rig_->Directory() + "/settings");
    config::TPreferences preferences;
    preferences.Hotkey = kHotkey;
    config::SaveSettings(store, preferences);
    config::TEmulationSettings settings;
    config::TShapingRateTable rates;
    rates.AddBuiltInRates();
    selection::TTrafficFilter filter;
    selection::TGroupList groups;
    selection::ResetFilter(filter);
    filter.Groups = &groups;
    config::TProfileState state{settings, rates, filter, groups};
    config::ReadProfileDocument(LatencyProfile(), state);
    config::SaveProfile("", state, &store);
  }
  const std::vector<std::string> x11 = {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb"};
  Process& window = StartWindow({}, x11);
  // The key is grabbed before the window is shown.
  bool shown = false;
  for (int look = 0; look < 150 && !shown; ++look) {
    shown = RunCommand({"env", "DISPLAY=" + display, "xdotool", "search", "--name", "Tessaro Linkwarp"}).ExitCode == 0;
    if (!shown) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(shown) << window.Errors();
  EXPECT_EQ(rig_->TcxPrograms(), (std::pair<int, int>{0, 0}));

  const auto press = [&] {
    ASSERT_EQ(RunCommand({"env", "DISPLAY=" + display, "xdotool", "key", kHotkeyKeys}).ExitCode, 0);
  };
  press();
  ASSERT_TRUE(rig_->WaitForInterception(15s)) << window.Errors();
  ExpectDelayed();
  press();
  ASSERT_TRUE(WaitForRelease(15s)) << window.Errors();
  ExpectUndelayed();
  press();
  ASSERT_TRUE(rig_->WaitForInterception(15s)) << window.Errors();
  // Quitting stops the running emulation on the way out.
  Quit(window, x11);
  ASSERT_TRUE(WaitForRelease(10s));
  ExpectUndelayed();
}

}  // namespace
}  // namespace e2e_test
