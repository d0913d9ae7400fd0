/*
 * Runs runner::RunEmulation end to end against a SimulatedDriver and a TRunHost whose callbacks
 * the tests replace, with standard output and standard error captured in memory streams. Each test
 * writes its profiles into a temporary directory and calls Run with the options under test. It
 * then checks the exit code and the exact messages on both streams. It also checks what the driver
 * saw: its call log through EverSetAMode, each adapter's mode afterwards, and how many times the
 * host closed the driver. Runs end through --check, a run time, an eventfd created already
 * signalled, or the removal of the adapter from another thread.
 */
#include "runner/Runner.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driverapi/SimulatedDriver.h"
#include "platform/FileDescriptor.h"
#include "tests/runner/FlatJson.h"

namespace {

using driverapi::SimulatedDriver;
using runner::TRunOptions;

// A stream whose text the test reads back.
class Captured {
 public:
  // open_memstream writes into buffer_ and size_, which only fflush or fclose bring up to date.
  Captured() : file_(::open_memstream(&buffer_, &size_)) {}
  // fclose comes first because it finalises the buffer the stream writes into; only then may the
  // buffer be freed.
  ~Captured() {
    std::fclose(file_);
    std::free(buffer_);
  }
  // A copy would close and free the same stream a second time.
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;

  std::FILE* File() const { return file_; }
  // Flushes before copying, so the text includes everything written so far while the stream stays
  // open for more.
  std::string Text() {
    std::fflush(file_);
    return std::string(buffer_, size_);
  }
  // Splits on newlines and drops them; a last line without a newline still counts as a line.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::istringstream stream(Text());
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
  }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// A minimal profile that loads and turns latency on with a delay of 50 and an impact of 100.
constexpr const char* kLatencyProfile =
    "<simulator-profile><latency><enabled>true</enabled><delayfrom>50</delayfrom><impact>100</impact></latency>"
    "</simulator-profile>";

// Two simulated adapters, sim0 and sim1 (shown as "Lab"), the second one the default.
class RunnerTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's in place, so pattern then holds the name of the directory it created.
  void SetUp() override {
    char pattern[] = "/tmp/linkwarp-runner-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
    sim0_ = driver_.AddAdapter({.Name = "sim0", .Mac = {2, 0, 0, 0, 0, 1}});
    sim1_ = driver_.AddAdapter({.Name = "sim1", .Mac = {2, 0, 0, 0, 0, 2}});
    platform::LinkInfo first, second;
    first.Index = 1, first.Name = "sim0";
    second.Index = 2, second.Name = "sim1", second.Alias = "Lab";
    // The host reports sim1 with the alias Lab, which is the name the adapter lines show, while
    // the MACs come from AddAdapter.
    host_.Links = [first, second] { return std::vector<platform::LinkInfo>{first, second}; };
    // Returning 1 makes the second link, sim1, the default whenever no adapter is named.
    host_.DefaultItem = [](const auto&, const auto&) { return 1; };
    // Counting the closes lets each test check that the driver is closed exactly once, whatever
    // the outcome.
    host_.CloseDriver = [this] { ++closed_; };
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = directory_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  // A stopFd of -1 passes no stop descriptor.
  int Run(const TRunOptions& options, int stopFd = -1) {
    return runner::RunEmulation(options, driver_, host_, {out_.File(), err_.File(), stopFd});
  }

  // The tests expect mode 0 on every adapter once a run is over. Only a SetAdapterMode call whose
  // last argument is not 0 counts as the runner having intercepted an adapter.
  bool EverSetAMode() const {
    const auto calls = driver_.Calls();
    return std::any_of(calls.begin(), calls.end(), [](const std::string& call) {
      return call.starts_with("SetAdapterMode(") && !call.ends_with(",0)");
    });
  }

  std::string directory_;
  SimulatedDriver driver_;
  driverapi::AdapterHandle sim0_ = 0, sim1_ = 0;
  runner::TRunHost host_;
  int closed_ = 0;
  Captured out_, err_;
};

// A failing IsDriverLoaded ends the run with kExitDriver before anything reaches standard output,
// yet the host still closes the driver once.
TEST_F(RunnerTest, WithoutTheDriverExitsWithThreeAndTheDriversMessage) {
  driver_.FailCalls(SimulatedDriver::Call::IsDriverLoaded);
  TRunOptions options;
  options.Profiles = {WriteFile("p.xml", kLatencyProfile)};
  EXPECT_EQ(Run(options), runner::kExitDriver);
  EXPECT_EQ(err_.Text(),
            "Unable to initialise the network driver. Please reboot the system or reinstall this application.\n");
  EXPECT_EQ(out_.Text(), "");
  EXPECT_EQ(closed_, 1);
}

struct BadProfileCase {
  const char* Name;
  const char* Content;  // null: no such file
  const char* Error;
};

// Each case gets its own streams, so messages from earlier cases cannot pass as this one's. The
// file is rewritten as bad.xml each time, and the Missing case points at a path that is never
// created.
TEST_F(RunnerTest, AProfileThatDoesNotLoadExitsWithTwoAndTheWindowsMessage) {
  const std::vector<BadProfileCase> cases = {
      {"Missing", nullptr, "Unable to open the profile: No such file or directory"},
      {"OtherRoot", "<profile/>", "Unable to open the profile: Incorrect profile supplied"},
      {"NotWellFormed", "<simulator-profile>", "Unable to open the profile: "},
      {"Empty", "", "Unable to open the profile: Incorrect profile supplied"},
      {"BadInteger", "<simulator-profile><general><direction>both</direction></general></simulator-profile>",
       "Unable to open the profile: 'both' is not a valid integer value"},
  };
  for (const BadProfileCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Captured out, err;
    TRunOptions options;
    options.Profiles = {c.Content != nullptr ? WriteFile("bad.xml", c.Content) : directory_ + "/missing.xml"};
    options.Adapter = "sim0";
    EXPECT_EQ(runner::RunEmulation(options, driver_, host_, {out.File(), err.File(), -1}), runner::kExitProfile);
    // Only the prefix is compared because the parser's detail follows it, which for NotWellFormed
    // is left unchecked. Every case must still produce exactly one line.
    EXPECT_TRUE(err.Text().starts_with(c.Error)) << err.Text();
    EXPECT_EQ(err.Lines().size(), 1u) << err.Text();
    EXPECT_EQ(out.Text(), "");
  }
  // No failing profile gets as far as setting an adapter mode.
  EXPECT_FALSE(EverSetAMode());
}

// Profiles are tried in order: the missing first one prints its error and the second loads.
// Standard error then holds just that one message, so the third is never opened.
TEST_F(RunnerTest, TheFirstProfileThatLoadsIsUsed) {
  TRunOptions options;
  options.Profiles = {directory_ + "/missing.xml", WriteFile("good.xml", kLatencyProfile), "also-missing.xml"};
  options.Check = true;
  EXPECT_EQ(Run(options), runner::kExitOk);
  EXPECT_EQ(err_.Text(), "Unable to open the profile: No such file or directory\n");
  const auto lines = out_.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Profile: " + directory_ + "/good.xml"), lines.end()) << out_.Text();
}

// A profile that fails to load is not named in the output, even though its error reaches standard
// error.
TEST_F(RunnerTest, CheckNamesOnlyTheProfileInEffect) {
  TRunOptions options;
  const std::string broken = WriteFile("broken.xml", "<simulator-profile><general>");
  const std::string good = WriteFile("good.xml", kLatencyProfile);
  options.Profiles = {broken, good};
  options.Check = true;
  EXPECT_EQ(Run(options), runner::kExitOk) << err_.Text();
  const auto lines = out_.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Profile: " + good), lines.end()) << out_.Text();
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "Profile: " + broken), lines.end()) << out_.Text();
  EXPECT_NE(err_.Text().find("Unable to open the profile"), std::string::npos) << err_.Text();
}

TEST_F(RunnerTest, CheckPrintsWhatWouldRunAndStartsNothing) {
  TRunOptions options;
  options.Profiles = {WriteFile("p.xml", kLatencyProfile)};
  options.Preset = "3G, lossy conditions";  // on top: its latency replaces the profile's
  options.RunTime = 20;
  options.Check = true;
  EXPECT_EQ(Run(options), runner::kExitOk) << err_.Text();
  const auto lines = out_.Lines();
  ASSERT_GE(lines.size(), 3u) << out_.Text();
  // With no adapter named, DefaultItem picks sim1, shown by its alias with the interface and MAC
  // in parentheses.
  EXPECT_EQ(lines[0], "Adapter: Lab (sim1, 02:00:00:00:00:02), the default adapter");
  for (const char* expected : {"Preset: 3G, lossy conditions", "Direction: incoming and outgoing",
                               "Latency: 100 ms on 100 % of frames", "Loss: 1 % of frames", "Run time: 20 s",
                               "Nothing was started (--check)."}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected << "\n" << out_.Text();
  }
  // The --check notice is the last line of the output.
  EXPECT_EQ(lines.back(), "Nothing was started (--check).");
  // --check sets no mode, leaves sim1 at 0, and still closes the driver.
  EXPECT_FALSE(EverSetAMode());
  EXPECT_EQ(driver_.Mode(sim1_), 0u);
  EXPECT_EQ(closed_, 1);
}

// An empty rates list with a rate index of 5 loads as a profile but cannot be applied, and --check
// reports that with kExitFailure rather than kExitProfile.
TEST_F(RunnerTest, CheckReportsASettingThatStartWouldRefuse) {
  TRunOptions options;
  options.Profiles = {WriteFile("p.xml",
                                "<simulator-profile><general><rates/><rateindex>5</rateindex></general>"
                                "</simulator-profile>")};
  options.Check = true;
  EXPECT_EQ(Run(options), runner::kExitFailure);
  EXPECT_EQ(err_.Text(), "Unable to set the transfer rate\n");
}

// The host reports mode 3 for sim0 and 0 for any other adapter. A nonzero mode makes the runner
// refuse sim0 and print the mode in hex, after it has already printed the chosen adapter line.
TEST_F(RunnerTest, AnAdapterAnotherClientHoldsIsRefused) {
  host_.AdapterMode = [this](driverapi::AdapterHandle adapter) {
    return std::optional<std::uint32_t>(adapter == sim0_ ? 3u : 0u);
  };
  TRunOptions options;
  options.Profiles = {WriteFile("p.xml", kLatencyProfile)};
  options.Adapter = "sim0";
  EXPECT_EQ(Run(options), runner::kExitFailure);
  EXPECT_EQ(err_.Text(),
            "Adapter sim0 is already intercepted by another client of tsrdrv (mode 0x3): stop that emulation first\n");
  EXPECT_EQ(out_.Text(), "Adapter: sim0 (02:00:00:00:00:01), chosen by --adapter\n");
  EXPECT_FALSE(EverSetAMode());
}

// The JSON list has one line per link, with default true only on the link DefaultItem returns.
TEST_F(RunnerTest, ListsTheAdaptersAsJson) {
  TRunOptions options;
  options.ListAdapters = true;
  options.Json = true;
  EXPECT_EQ(Run(options), runner::kExitOk) << err_.Text();
  const auto lines = out_.Lines();
  ASSERT_EQ(lines.size(), 2u) << out_.Text();
  const auto first = runner_test::ParseFlatJson(lines[0]);
  const auto second = runner_test::ParseFlatJson(lines[1]);
  ASSERT_TRUE(first && second) << out_.Text();
  EXPECT_EQ(runner_test::StringMember(*first, "interface"), "sim0");
  EXPECT_EQ(runner_test::BooleanMember(*first, "default"), false);
  EXPECT_EQ(runner_test::StringMember(*second, "name"), "Lab");
  EXPECT_EQ(runner_test::StringMember(*second, "mac"), "02:00:00:00:00:02");
  EXPECT_EQ(runner_test::BooleanMember(*second, "default"), true);
}

// The eventfd starts at 1, so the stop descriptor is readable from the start and the run ends at
// once with zero seconds and zero bytes. Lab is matched by its alias and resolves to sim1.
TEST_F(RunnerTest, AStopRequestEndsTheRunAndRestoresTheAdapter) {
  const platform::FileDescriptor stop(::eventfd(1, EFD_CLOEXEC));
  ASSERT_TRUE(stop);
  TRunOptions options;
  options.Profiles = {WriteFile("p.xml", kLatencyProfile)};
  options.Adapter = "Lab";
  EXPECT_EQ(Run(options, stop.get()), runner::kExitOk) << err_.Text();
  const auto lines = out_.Lines();
  ASSERT_GE(lines.size(), 5u) << out_.Text();
  EXPECT_EQ(lines[0], "Adapter: Lab (sim1, 02:00:00:00:00:02), chosen by --adapter");
  EXPECT_TRUE(lines[1].starts_with("Emulation started on sim1 until stopped.")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("Seed: ")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("Summary: 0 s (stopped by a signal) in=0 out=0 | ")) << lines[3];
  // The run report closes the output.
  EXPECT_TRUE(lines[4].starts_with("Run report: seed ")) << lines[4];
  // Cuts the seed out of both lines and requires them to match. In the report line it follows the
  // 17 characters of "Run report: seed " and runs up to the comma. In the seed line it follows the
  // 6 of "Seed: " and runs up to the next space.
  EXPECT_EQ(lines[4].substr(17, lines[4].find(',') - 17), lines[2].substr(6, lines[2].find(' ', 6) - 6));
  // The adapter is back at mode 0 and the driver was closed once.
  EXPECT_EQ(driver_.Mode(sim1_), 0u);
  EXPECT_EQ(closed_, 1);
}

// This run has no stop descriptor, so it runs on a thread while the test waits for it to intercept
// sim0 and then removes the adapter.
TEST_F(RunnerTest, AnAdapterThatDisappearsEndsTheRunWithExitOne) {
  std::vector<bool> watched;
  host_.StopWatched = [&watched](bool watching) { watched.push_back(watching); };
  TRunOptions options;
  options.Profiles = {WriteFile("p.xml", kLatencyProfile)};
  options.Adapter = "sim0";
  options.Json = true;
  int exitCode = -1;
  std::thread run([&] { exitCode = Run(options); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls for up to ten seconds until the driver shows a nonzero mode on sim0, the sign that
  // interception has begun.
  while (driver_.Mode(sim0_) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool intercepted = driver_.Mode(sim0_) != 0;
  // Removal and join come before the assertion, because ASSERT returns from the test and a
  // std::thread destroyed while still joinable calls std::terminate.
  driver_.RemoveAdapter(sim0_);
  run.join();
  ASSERT_TRUE(intercepted);
  EXPECT_EQ(exitCode, runner::kExitFailure);
  EXPECT_EQ(err_.Text(), "Adapter sim0 disappeared during the emulation; the emulation has ended\n");
  const auto lines = out_.Lines();
  ASSERT_GE(lines.size(), 2u);
  // The report line follows the summary, so the summary is the second to last line.
  const auto summary = runner_test::ParseFlatJson(lines[lines.size() - 2]);
  ASSERT_TRUE(summary) << out_.Text();
  EXPECT_EQ(runner_test::StringMember(*summary, "reason"), "adapter_lost");
  // Watching is switched on once and off once, in that order.
  EXPECT_EQ(watched, (std::vector<bool>{true, false}));
  EXPECT_EQ(closed_, 1);
}

// Each case writes a profile that enables capture with the given before and after files and write
// mode. --check must then report what it finds about those files without creating any of them.
TEST_F(RunnerTest, CheckReportsCaptureProblemsAndOverwrites) {
  const std::string existing = WriteFile("old.pcap", "records");
  const std::string fresh = directory_ + "/new.pcap";
  const std::string missing = directory_ + "/no/such/folder/x.pcap";
  // Write mode 0 on an existing file brings the overwrite warning and mode 1 does not, while a
  // missing folder fails the check with kExitFailure.
  const struct {
    const char* Name;
    std::string Before, After;
    int WriteMode;
    int Exit;
    std::vector<std::string> Out;  // capture lines expected on standard output
    std::string Err;
  } cases[] = {
      {"fresh files", fresh, directory_ + "/after.pcap", 0, runner::kExitOk, {}, ""},
      {"an existing file overwritten", existing, fresh, 0, runner::kExitOk, {"Capture: will overwrite " + existing}, ""},
      {"an existing file appended to", existing, fresh, 1, runner::kExitOk, {}, ""},
      {"a missing folder", fresh, missing, 0, runner::kExitFailure, {},
       "Cannot open the capture file " + missing + ": No such file or directory\n"},
      // Refused by the profile's load already, before --check looks.
      {"one file twice, written differently", existing, directory_ + "/./old.pcap", 2, runner::kExitProfile, {},
       "Unable to open the profile: The captures before and after processing cannot both be written to " +
           directory_ + "/./old.pcap: choose two different files\n"},
  };
  for (const auto& c : cases) {
    Captured out, err;
    TRunOptions options;
    options.Profiles = {WriteFile("p.xml", "<simulator-profile><capture><enabled>true</enabled><before>" + c.Before +
                                               "</before><after>" + c.After + "</after><writemode>" +
                                               std::to_string(c.WriteMode) + "</writemode></capture>"
                                               "</simulator-profile>")};
    options.Check = true;
    EXPECT_EQ(runner::RunEmulation(options, driver_, host_, {out.File(), err.File(), -1}), c.Exit) << c.Name;
    EXPECT_EQ(err.Text(), c.Err) << c.Name;
    std::vector<std::string> captureLines;
    for (const std::string& line : out.Lines()) {
      if (line.starts_with("Capture: will")) captureLines.push_back(line);
    }
    EXPECT_EQ(captureLines, c.Out) << c.Name << "\n" << out.Text();
    // fresh is named in four of the five cases, as the before or the after file, yet --check must
    // never create it.
    EXPECT_FALSE(std::filesystem::exists(fresh)) << c.Name << ": --check created a file";
  }
  EXPECT_FALSE(EverSetAMode());
}

// A one-second run under a preset, in JSON mode. The output must hold exactly one line of each
// type in this order, with summary reason runtime and one second, and a measured report of at
// least one second.
TEST_F(RunnerTest, TheRunTimeEndsTheRunAfterThatManySeconds) {
  TRunOptions options;
  options.Preset = "WiFi, good signal";
  options.Adapter = "sim0";
  options.RunTime = 1;
  options.Json = true;
  EXPECT_EQ(Run(options), runner::kExitOk) << err_.Text();
  std::vector<std::string> types;
  for (const std::string& line : out_.Lines()) {
    const auto object = runner_test::ParseFlatJson(line);
    ASSERT_TRUE(object) << line;
    // value_or("?") keeps a line without a string type in the list, so the comparison below shows
    // where it came.
    types.push_back(runner_test::StringMember(*object, "type").value_or("?"));
    if (types.back() == "summary") {
      EXPECT_EQ(runner_test::StringMember(*object, "reason"), "runtime");
      EXPECT_EQ(runner_test::IntegerMember(*object, "seconds"), 1);
    }
    if (types.back() == "report") {
      EXPECT_EQ(runner_test::BooleanMember(*object, "measured"), true);
      // NumberMember is used because the report's seconds may be written as a decimal rather than
      // an integer.
      EXPECT_GE(runner_test::NumberMember(*object, "seconds").value_or(0), 1.0);
    }
  }
  EXPECT_EQ(types, (std::vector<std::string>{"adapter", "started", "second", "summary", "report"}));
  // The adapter is restored to mode 0 once the run time ends the run.
  EXPECT_EQ(driver_.Mode(sim0_), 0u);
}

// The already signalled stop descriptor ends the run at once. The given seed must then appear in
// both the started and report lines and head the decision log.
TEST_F(RunnerTest, TheSeedOptionIsTheRunsSeedAndHeadsTheDecisionLog) {
  const platform::FileDescriptor stop(::eventfd(1, EFD_CLOEXEC));
  ASSERT_TRUE(stop);
  TRunOptions options;
  options.Profiles = {WriteFile("p.xml", kLatencyProfile)};
  options.Adapter = "sim0";
  options.Json = true;
  options.Seed = 31337;
  options.Decisions = directory_ + "/decisions.jsonl";
  EXPECT_EQ(Run(options, stop.get()), runner::kExitOk) << err_.Text();
  std::optional<std::int64_t> started, reported;
  for (const std::string& line : out_.Lines()) {
    const auto object = runner_test::ParseFlatJson(line);
    ASSERT_TRUE(object) << line;
    const std::string type = runner_test::StringMember(*object, "type").value_or("?");
    if (type == "started") started = runner_test::IntegerMember(*object, "seed");
    if (type == "report") reported = runner_test::IntegerMember(*object, "seed");
  }
  EXPECT_EQ(started, 31337);
  EXPECT_EQ(reported, 31337);
  std::ifstream log(options.Decisions);
  std::string header;
  ASSERT_TRUE(std::getline(log, header));
  // The header is compared as raw text: a flat object holding only the type and the seed.
  EXPECT_EQ(header, R"({"type":"decisions","seed":31337})");
}

}  // namespace
