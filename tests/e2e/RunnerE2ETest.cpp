#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "config/Preferences.h"
#include "platform/SettingsStore.h"
#include "tests/e2e/RunnerRig.h"
#include "tests/runner/FlatJson.h"

namespace e2e_test {
namespace {

using namespace std::chrono_literals;
using driver_linux_test::MustRun;
using driver_linux_test::NamespacePair;
using runner_test::IntegerMember;
using runner_test::JsonObject;
using runner_test::StringMember;

constexpr const char* kStarted = "Emulation started";
constexpr const char* kStartedJson = "\"type\":\"started\"";
constexpr const char* kNoDriver =
    "Unable to initialise the network driver. Please reboot the system or reinstall this application.";
// An echo request with ping's 56 data bytes, or its reply, as a frame.
constexpr std::int64_t kEchoFrameBytes = 98;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

int CountLines(const std::string& text, const std::string& start) {
  const std::vector<std::string> lines = Lines(text);
  return static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(start); }));
}

// The per-second text line: local time, this second's bytes, then the six statistics rows.
struct SecondText {
  std::int64_t BytesIn = 0, BytesOut = 0;
  std::string Received, Sent;
  std::int64_t Dropped = 0, Delayed = 0, Duplicated = 0, Reordered = 0, Corrupted = 0;
};

std::optional<SecondText> ParseSecondLine(const std::string& line) {
  static const std::regex kLine(
      R"(^\d\d:\d\d:\d\d in=(\d+) out=(\d+) \| Bytes Received / Sent: (.+) / (.+) \| )"
      R"(Packets Dropped: (\d+) \| Packets Delayed: (\d+) \| Packets Duplicated: (\d+) \| )"
      R"(Packets Reordered: (\d+) \| Packets Corrupted: (\d+)$)");
  std::smatch m;
  if (!std::regex_match(line, m, kLine)) return std::nullopt;
  return SecondText{std::stoll(m[1]), std::stoll(m[2]), m[3],           m[4],           std::stoll(m[5]),
                    std::stoll(m[6]), std::stoll(m[7]), std::stoll(m[8]), std::stoll(m[9])};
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
    // The runners first, so the daemon sees its clients leave; then the daemon and namespaces.
    for (std::unique_ptr<Process>* process : {&second_, &runner_}) {
      if (*process) {
        (*process)->Signal(SIGINT);
        (*process)->WaitForExit(10s);
        process->reset();
      }
    }
    rig_.reset();
  }

  void StartDaemon() {
    std::string why;
    ASSERT_TRUE(rig_->StartDaemon(why)) << why;
  }

  std::string Profile(const ProfileChoice& choice) { return rig_->WriteFile("profile.xml", ProfileXml(choice)); }

  // A runner with these arguments, once its emulation has started and the inside veth is hooked.
  void StartRunnerWith(const std::vector<std::string>& args, const char* started = kStarted) {
    runner_ = rig_->StartRunner(args);
    ASSERT_TRUE(runner_->WaitForOutput(started, 15s)) << runner_->Output() << runner_->Errors();
    ASSERT_TRUE(rig_->WaitForInterception(10s)) << rig_->Links();
    ASSERT_TRUE(rig_->HasCaptureLinks()) << rig_->Links();
    // The daemon lets frames caught while the hooks go in pass untouched; one echo spans the rest
    // of that change, whatever becomes of it.
    rig_->Ping(1);
  }

  void StartRunner(const ProfileChoice& choice, int runTime = 60) {
    StartRunnerWith({"--adapter", "lwa", "-runtime:" + std::to_string(runTime), Profile(choice)});
  }

  // Ends the runner with a signal and expects a clean exit with a summary.
  void StopRunner(int signal = SIGINT) {
    ASSERT_TRUE(runner_->Signal(signal));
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

  std::string InsideMac() const { return MacOf(rig_->Pair().A(), NamespacePair::kInside); }

  // Segmentation and checksum offload off on the inside veth: the kernel then cuts the daemon's
  // super-frames and fills in their checksums as a card would. (A veth with checksum offload on
  // hands its peer partial checksums, which its peer accepts unseen and a capture shows as bad.)
  void OffloadsOffOnInside() {
    MustRun({"ip", "netns", "exec", rig_->Pair().A(), "ethtool", "-K", NamespacePair::kInside, "tso", "off", "tx",
             "off"});
  }

  // Everything A's inside veth puts on the wire, captured in B for `seconds`, into `file`; returns
  // once tshark writes.
  std::unique_ptr<Process> CaptureInB(const std::string& file, int seconds) {
    auto tshark = std::make_unique<Process>(
        std::vector<std::string>{"ip", "netns", "exec", rig_->Pair().B(), "tshark", "-q", "-i",
                                 NamespacePair::kOutside, "-a", "duration:" + std::to_string(seconds), "-F", "pcap",
                                 "-w", file},
        rig_->Directory() + "/tshark.err");
    for (int i = 0; i < 100 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(500ms);
    return tshark;
  }

  // A counter of the runner's summary line ("Packets Corrupted", ...); -1 when absent.
  std::int64_t SummaryCount(const char* name) const {
    std::smatch match;
    const std::string& output = runner_->Output();
    if (!std::regex_search(output, match, std::regex(std::string(R"(Summary: .*)") + name + R"(: (\d+))")))
      return -1;
    return std::stoll(match[1]);
  }

  std::unique_ptr<RunnerRig> rig_;
  std::unique_ptr<Process> runner_;
  std::unique_ptr<Process> second_;
};

ProfileChoice LatencyBothWays(int delay) {
  ProfileChoice choice;
  choice.Latency = true;
  choice.Delay = delay;
  return choice;
}

TEST_F(RunnerE2ETest, FixedLatencyBothWaysDelaysEachEchoTwiceAndEverySecondIsReported) {
  StartDaemon();
  StartRunner(LatencyBothWays(50));
  EXPECT_NE(runner_->Output().find("Adapter: lwa (" + InsideMac() + "), chosen by --adapter\n"), std::string::npos)
      << runner_->Output();

  // Now and then one echo comes back several milliseconds late on a loaded two-core machine, which
  // alone moves an average of five past the tolerance: the median of each round is what is judged.
  // No echo is ever early.
  std::vector<double> medians;
  int replies = 0;
  for (int round = 0; round < 3; ++round) {
    const PingResult ping = rig_->Ping(5);
    ASSERT_EQ(ping.Transmitted, 5) << ping.Output;
    ASSERT_EQ(ping.Received, 5) << ping.Output;
    replies += ping.Received;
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

  const std::string& output = runner_->Output();
  std::vector<SecondText> seconds;
  for (const std::string& line : Lines(output)) {
    if (const std::optional<SecondText> second = ParseSecondLine(line)) seconds.push_back(*second);
  }
  ASSERT_FALSE(seconds.empty()) << output;
  EXPECT_EQ(CountLines(output, "Summary: "), 1) << output;
  EXPECT_EQ(CountLines(output, "Summary: " + std::to_string(seconds.size()) + " s (stopped by a signal) "), 1)
      << "one line per whole second of the run:\n" << output;
  std::int64_t bytesIn = 0, bytesOut = 0;
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    bytesIn += seconds[i].BytesIn;
    bytesOut += seconds[i].BytesOut;
    if (i > 0) {
      EXPECT_GE(seconds[i].Delayed, seconds[i - 1].Delayed) << "the rows are the run's totals";
    }
    EXPECT_EQ(seconds[i].Dropped, 0);
    EXPECT_EQ(seconds[i].Duplicated + seconds[i].Reordered + seconds[i].Corrupted, 0);
  }
  // Every echo and every reply was delayed once on its way, all of them in whole seconds.
  EXPECT_GE(seconds.back().Delayed, 2 * replies) << output;
  EXPECT_GE(bytesIn, replies * kEchoFrameBytes) << output;
  EXPECT_GE(bytesOut, replies * kEchoFrameBytes) << output;
}

// iperf3 between the namespaces: a server in B for one test, a client in A. The figures come from
// the client's JSON report, whose "received" half the server measured.
struct IperfResult {
  double ReceivedBitsPerSecond = 0;
  std::int64_t SentBytes = 0;
  std::optional<std::int64_t> Retransmits;  // absent when iperf3 did not report it
  std::string Output;
};

std::optional<double> JsonNumberAfter(const std::string& json, const std::string& section, const char* field) {
  const auto at = json.find("\"" + section + "\"");
  if (at == std::string::npos) return std::nullopt;
  std::smatch match;
  const std::string rest = json.substr(at);
  if (!std::regex_search(rest, match, std::regex(std::string("\"") + field + R"(":\s*([-0-9.eE+]+))")))
    return std::nullopt;
  return std::stod(match[1]);
}

class Iperf {
 public:
  // A server of its own on `port` for one client run.
  Iperf(RunnerRig& rig, int port) : rig_(rig), port_(std::to_string(port)) {
    server_ = std::make_unique<Process>(
        std::vector<std::string>{"ip", "netns", "exec", rig.Pair().B(), "iperf3", "-s", "-1", "-p", port_, "-B",
                                 rig.Pair().AddressB(), "-i", "1", "-f", "k", "--forceflush"},
                                        rig.Directory() + "/iperf3-server-" + port_ + ".err");
    // The server says nothing on standard output until a test runs: wait for its port instead.
    for (int i = 0; i < 100 && !Listening(); ++i) std::this_thread::sleep_for(20ms);
  }
  ~Iperf() { server_.reset(); }  // killed and reaped if still there

  bool Listening() {
    const auto result =
        driver_linux_test::RunCommand({"ip", "netns", "exec", rig_.Pair().B(), "ss", "-Hltn", "sport = :" + port_});
    return result.Output.find(":" + port_) != std::string::npos;
  }

  // The receiving server's report of each interval (about a second), once the run is over.
  struct Interval {
    double Start = 0;
    double End = 0;
    double Kbps = 0;
  };
  std::vector<Interval> ServerSeconds() {
    server_->WaitForExit(10s);
    std::vector<Interval> seconds;
    const std::string& output = server_->Output();
    const std::regex line(R"(([\d.]+)-([\d.]+)\s+sec\s+[\d.]+ \w+\s+([\d.]+) Kbits/sec)");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
      const double start = std::stod((*it)[1]);
      const double end = std::stod((*it)[2]);
      if (end - start < 1.5) seconds.push_back({start, end, std::stod((*it)[3])});  // not the summary
    }
    return seconds;
  }

  IperfResult Run(const std::vector<std::string>& options, int seconds) {
    std::vector<std::string> argv = {"ip", "netns", "exec", rig_.Pair().A(), "iperf3", "-J", "-c",
                                     rig_.Pair().AddressB(), "-p", port_, "-t", std::to_string(seconds)};
    argv.insert(argv.end(), options.begin(), options.end());
    const auto result = driver_linux_test::RunCommand(argv, std::chrono::seconds(seconds + 30));
    IperfResult parsed;
    parsed.Output = result.Output;
    parsed.ReceivedBitsPerSecond = JsonNumberAfter(result.Output, "sum_received", "bits_per_second").value_or(0);
    parsed.SentBytes = static_cast<std::int64_t>(JsonNumberAfter(result.Output, "sum_sent", "bytes").value_or(0));
    if (const auto retransmits = JsonNumberAfter(result.Output, "sum_sent", "retransmits"))
      parsed.Retransmits = static_cast<std::int64_t>(*retransmits);
    return parsed;
  }

 private:
  RunnerRig& rig_;
  std::string port_;
  std::unique_ptr<Process> server_;
};

// The sum of 16-bit big-endian words, not yet folded.
std::uint32_t WordSum(const std::uint8_t* bytes, std::size_t length, std::uint32_t sum = 0) {
  for (std::size_t k = 0; k + 1 < length; k += 2) sum += static_cast<std::uint32_t>(bytes[k] << 8 | bytes[k + 1]);
  if (length % 2 != 0) sum += static_cast<std::uint32_t>(bytes[length - 1] << 8);
  return sum;
}

std::uint16_t Fold(std::uint32_t sum) {
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

struct TcpChecksums {
  int Checked = 0;
  std::vector<int> Bad;  // frame numbers, from 1
};

// Each whole IPv4 TCP segment sent from `mac` in a libpcap file (microsecond, little-endian), checked
// the way a receiver does: the pseudo-header and the segment, checksum field included, must sum to
// 0xffff, which holds for a zero sum written either as 0x0000 or as 0xffff.
TcpChecksums CheckTcpChecksums(const std::string& file, const std::string& mac) {
  TcpChecksums result;
  std::FILE* stream = std::fopen(file.c_str(), "rb");
  if (stream == nullptr) return result;
  std::uint8_t global[24];
  std::array<std::uint8_t, 6> source{};
  for (std::size_t k = 0; k < source.size(); ++k) source[k] = static_cast<std::uint8_t>(std::stoi(mac.substr(k * 3, 2), nullptr, 16));
  const auto le32 = [](const std::uint8_t* p) { return std::uint32_t{p[0]} | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24; };
  if (std::fread(global, 1, sizeof global, stream) != sizeof global || le32(global) != 0xa1b2c3d4u) {
    std::fclose(stream);
    result.Bad.push_back(0);  // not a file this check can read: never a pass
    return result;
  }
  std::vector<std::uint8_t> frame;
  std::uint8_t record[16];
  for (int number = 1; std::fread(record, 1, sizeof record, stream) == sizeof record; ++number) {
    const std::uint32_t stored = le32(record + 8), length = le32(record + 12);
    frame.resize(stored);
    if (std::fread(frame.data(), 1, stored, stream) != stored) break;
    if (stored != length || stored < 14 + 20 || !std::equal(source.begin(), source.end(), frame.begin() + 6)) continue;
    if (frame[12] != 0x08 || frame[13] != 0x00 || frame[14 + 9] != 6) continue;
    const std::size_t headerLength = (frame[14] & 0x0f) * 4u;
    const std::size_t total = static_cast<std::size_t>(frame[16] << 8 | frame[17]);
    if (total < headerLength + 20 || 14 + total > stored) continue;
    const std::uint8_t* segment = frame.data() + 14 + headerLength;
    const std::size_t segmentLength = total - headerLength;
    std::uint32_t sum = WordSum(frame.data() + 14 + 12, 8);  // source and destination addresses
    sum += 6 + static_cast<std::uint32_t>(segmentLength);
    ++result.Checked;
    if (Fold(WordSum(segment, segmentLength, sum)) != 0xffff) result.Bad.push_back(number);
  }
  std::fclose(stream);
  return result;
}

bool HaveIperf3() { return driver_linux_test::RunCommand({"iperf3", "--version"}).ExitCode == 0; }

TEST_F(RunnerE2ETest, OneMegabitWithAQueueOfHundredGivesTheLinkRateAsGoodput) {
  ASSERT_TRUE(HaveIperf3()) << "iperf3 is not installed (scripts/deps installs it)";
  // The maximum queue size is a stored setting, read before the profile as the window reads it.
  {
    platform::SettingsStore store(rig_->Directory() + "/settings");
    config::TPreferences preferences;
    preferences.MaxQueueSize = 100;
    config::SaveSettings(store, preferences);
    store.Save();
  }
  StartDaemon();
  ProfileChoice choice;
  choice.Rate = "1000000";
  StartRunner(choice);
  Iperf iperf(*rig_, 5201);
  ASSERT_TRUE(iperf.Listening());
  const IperfResult result = iperf.Run({}, 16);
  ASSERT_GT(result.SentBytes, 0) << result.Output.substr(0, 4000);
  // Judged on the receiver's own whole-second intervals from second 4 to 16: before them TCP
  // starts and the queue fills; the client's totals would also count the queue draining after
  // the sender stopped. The median, not the mean: after a loss from the full queue the receiver
  // holds what arrived behind the hole and hands it to iperf3 all at once when the retransmission
  // fills it, so one interval may show 2.7 Mbit/s and the ones before it nothing, although the
  // link carried its rate all along. A short interval (a server woken late) says nothing either.
  std::vector<double> rates;
  std::string intervals;
  for (const auto& interval : iperf.ServerSeconds()) {
    intervals += std::to_string(interval.Start) + "-" + std::to_string(interval.End) + ": " +
                 std::to_string(interval.Kbps) + " kbit/s\n";
    if (interval.Start >= 4 && interval.Start < 16 && interval.End - interval.Start >= 0.5) {
      rates.push_back(interval.Kbps * 1000);
    }
  }
  ASSERT_GE(rates.size(), 8u) << intervals;
  std::sort(rates.begin(), rates.end());
  const double goodput = rates.size() % 2 == 1 ? rates[rates.size() / 2]
                                               : (rates[rates.size() / 2 - 1] + rates[rates.size() / 2]) / 2;
  // Every 1514-byte frame counts against the rate and carries 1448 bytes of payload.
  const double expected = 1e6 * 1448.0 / 1514.0;
  std::printf("goodput through 1 Mbit/s with a queue of 100 frames: %.0f bit/s (expected %.0f)\n", goodput, expected);
  RecordProperty("goodput_bps", std::to_string(goodput));
  EXPECT_NEAR(goodput, expected, 0.1 * expected) << intervals;
  StopRunner();
  ExpectAdapterRestored();
}

TEST_F(RunnerE2ETest, NothingEnabledCarriesTcpBothWaysWithoutRetransmissionStorm) {
  ASSERT_TRUE(HaveIperf3()) << "iperf3 is not installed (scripts/deps installs it)";
  StartDaemon();
  // The daemon hands the kernel glued super-frames; with the interface's own segmentation off,
  // the kernel cuts them as a card would, and B sees what a wire would carry.
  OffloadsOffOnInside();
  StartRunner(ProfileChoice{});
  // Everything that reaches B was put on the wire by the daemon: its data going one way and its
  // acknowledgements the other. Paced, so that the capture keeps up.
  const std::string capture = rig_->Directory() + "/b.pcap";
  auto tshark = std::make_unique<Process>(
      std::vector<std::string>{"ip", "netns", "exec", rig_->Pair().B(), "tshark", "-q", "-i", NamespacePair::kOutside,
                               "-a", "duration:12", "-F", "pcap", "-w", capture},
      rig_->Directory() + "/tshark.err");
  for (int i = 0; i < 100 && !std::filesystem::exists(capture); ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(500ms);
  Iperf iperf(*rig_, 5201);
  const IperfResult up = iperf.Run({"-b", "100M"}, 4);
  Iperf reverse(*rig_, 5202);
  const IperfResult down = reverse.Run({"-b", "100M", "-R"}, 4);
  tshark->WaitForExit(20s);

  for (const IperfResult* result : {&up, &down}) {
    ASSERT_GT(result->SentBytes, 0) << result->Output.substr(0, 4000);
    // A storm would retransmit a good part of the segments; a stray one or two is TCP's business.
    const std::int64_t segments = result->SentBytes / 1448;
    ASSERT_TRUE(result->Retransmits.has_value()) << "iperf3 reported no retransmit count";
    EXPECT_LE(*result->Retransmits, segments / 100) << "of " << segments << " segments";
    std::printf("iperf3 through the emulator at 100 Mbit/s: %.1f Mbit/s received, %lld retransmits of %lld segments\n",
                result->ReceivedBitsPerSecond / 1e6, static_cast<long long>(*result->Retransmits),
                static_cast<long long>(segments));
  }
  // B's own frames are captured too, before its offloads split them: only A's are the daemon's.
  const std::string fromA = "eth.src == " + InsideMac();
  const int frames = CountFrames(capture, fromA);
  EXPECT_GT(frames, 1000);
  EXPECT_EQ(CountFrames(capture, fromA + " && frame.len > 1514"), 0) << "every frame is a plain Ethernet frame";
  const auto bad = driver_linux_test::RunCommand(
      {"tshark", "-r", capture, "-o", "ip.check_checksum:TRUE", "-Y", "(" + fromA + ") && ip.checksum.status == 0",
       "-T", "fields", "-e", "frame.number"},
      60s);
  EXPECT_EQ(bad.ExitCode, 0);
  EXPECT_TRUE(bad.Output.empty()) << "frames with a bad IP checksum: " << bad.Output.substr(0, 400);
  // tshark compares the TCP checksum field with the value it computes, so it reports a sum that
  // folds to zero and was written as 0xffff (the kernel's software checksum does) as bad; the
  // one's-complement check here accepts both forms of zero, and nothing else.
  const TcpChecksums sums = CheckTcpChecksums(capture, InsideMac());
  EXPECT_GT(sums.Checked, 1000);
  EXPECT_TRUE(sums.Bad.empty()) << sums.Bad.size() << " frames with a bad TCP checksum, the first "
                                << (sums.Bad.empty() ? 0 : sums.Bad.front());
  StopRunner();
}

TEST_F(RunnerE2ETest, CorruptedFramesAreNeverGluedIntoSuperFrames) {
  ASSERT_TRUE(HaveIperf3()) << "iperf3 is not installed (scripts/deps installs it)";
  StartDaemon();
  OffloadsOffOnInside();
  ProfileChoice choice;
  choice.Direction = 1;
  choice.Corruption = true;
  choice.CorruptionImpact = 10;  // 1 %
  StartRunner(choice);
  const std::string capture = rig_->Directory() + "/b.pcap";
  auto tshark = CaptureInB(capture, 10);
  Iperf iperf(*rig_, 5201);
  const IperfResult result = iperf.Run({"-b", "100M"}, 4);
  tshark->WaitForExit(20s);
  StopRunner();
  ASSERT_GT(result.SentBytes, 0) << result.Output.substr(0, 4000);

  const std::int64_t corrupted = SummaryCount("Packets Corrupted");
  ASSERT_GT(corrupted, 100) << runner_->Output();
  // A glued frame's checksum is the kernel's, computed afresh: a corrupted frame merged into one
  // would arrive with a valid checksum and be missing here. A flipped bit in A's source address or
  // in the IP version, length or protocol field takes a frame out of this count (10 of 1514
  // bytes), so a few may be missing, never more than corrupted.
  const TcpChecksums sums = CheckTcpChecksums(capture, InsideMac());
  EXPECT_GT(sums.Checked, 10000);
  const auto bad = static_cast<std::int64_t>(sums.Bad.size());
  EXPECT_LE(bad, corrupted);
  EXPECT_GE(bad, corrupted * 95 / 100) << bad << " frames with a bad checksum of " << corrupted << " corrupted";
  std::printf("corrupted %lld, frames with a bad TCP checksum at the receiver %lld of %d\n",
              static_cast<long long>(corrupted), static_cast<long long>(bad), sums.Checked);
  EXPECT_EQ(CountFrames(capture, "eth.src == " + InsideMac() + " && frame.len > 1514"), 0);
}

TEST_F(RunnerE2ETest, LossTakesWireSizeFramesNotSuperFrames) {
  ASSERT_TRUE(HaveIperf3()) << "iperf3 is not installed (scripts/deps installs it)";
  StartDaemon();
  OffloadsOffOnInside();
  ProfileChoice choice;
  choice.Direction = 1;
  choice.Loss = true;
  choice.LossImpact = 100;  // 10 %
  choice.CaptureBefore = rig_->Directory() + "/before.pcap";
  StartRunner(choice);
  const std::string capture = rig_->Directory() + "/b.pcap";
  auto tshark = CaptureInB(capture, 10);
  Iperf iperf(*rig_, 5201);
  const IperfResult result = iperf.Run({"-b", "100M"}, 4);
  tshark->WaitForExit(20s);
  StopRunner();  // closes the capture file
  ASSERT_GT(result.SentBytes, 0) << result.Output.substr(0, 4000);

  // The emulator saw wire-size frames only, and about a tenth of them never reached B.
  const std::string data = "tcp.dstport == 5201 && tcp.len > 0";
  EXPECT_EQ(CountFrames(choice.CaptureBefore, "frame.len > 1514"), 0);
  const int before = CountFrames(choice.CaptureBefore, data);
  const int arrived = CountFrames(capture, "eth.src == " + InsideMac() + " && " + data);
  ASSERT_GT(before, 2000);
  const double lost = 1.0 - static_cast<double>(arrived) / before;
  std::printf("data frames before the emulator %d, at the receiver %d: %.1f %% lost\n", before, arrived, lost * 100);
  EXPECT_GT(lost, 0.07);
  EXPECT_LT(lost, 0.13);
}

TEST_F(RunnerE2ETest, FixedLatencyAppliesToIPv6Too) {
  // The rig keeps IPv6 off to keep the counters quiet; this test turns it on for the veth pair and
  // gives both ends a unique local address.
  const std::string subnet = "fd77:" + std::to_string(rig_->Pair().Subnet()) + "::";
  for (const auto& [ns, device, host] : {std::tuple{rig_->Pair().A(), NamespacePair::kInside, "1"},
                                          std::tuple{rig_->Pair().B(), NamespacePair::kOutside, "2"}}) {
    MustRun({"ip", "netns", "exec", ns, "sh", "-c",
             std::string("echo 0 > /proc/sys/net/ipv6/conf/") + device + "/disable_ipv6"});
    MustRun({"ip", "-n", ns, "addr", "add", subnet + host + "/64", "dev", device, "nodad"});
  }
  const std::string peer = subnet + "2";
  const auto ping6 = [&](int count) {
    return ParsePing(driver_linux_test::RunCommand({"ip", "netns", "exec", rig_->Pair().A(), "ping", "-6", "-n", "-c",
                                                    std::to_string(count), "-i", "0.2", "-W", "1", peer},
                                                   30s)
                         .Output);
  };
  ASSERT_EQ(ping6(2).Received, 2) << "IPv6 between the namespaces before the emulation";
  StartDaemon();
  StartRunner(LatencyBothWays(50));
  std::vector<double> medians;
  for (int round = 0; round < 3; ++round) {
    const PingResult ping = ping6(5);
    ASSERT_EQ(ping.Received, 5) << ping.Output;
    ASSERT_TRUE(ping.MinimumMs && ping.MedianMs()) << ping.Output;
    EXPECT_GE(*ping.MinimumMs, 100.0) << ping.Output;
    medians.push_back(*ping.MedianMs());
    std::printf("measured IPv6 RTT with 50 ms each way: median %.3f ms (min %.3f)\n", medians.back(), *ping.MinimumMs);
    if (std::abs(medians.back() - 100.0) <= 2.0) break;
  }
  EXPECT_NEAR(medians.back(), 100.0, 2.0) << "round medians: " << ::testing::PrintToString(medians);
  StopRunner();
  const PingResult after = ping6(3);
  EXPECT_EQ(after.Received, 3) << after.Output;
  ASSERT_TRUE(after.AverageMs) << after.Output;
  EXPECT_LT(*after.AverageMs, 1.0) << after.Output;
}

TEST_F(RunnerE2ETest, JsonLinesHaveTheFixedFieldsAndTheirCountersAddUp) {
  StartDaemon();
  StartRunnerWith({"--json", Profile(LatencyBothWays(50)), "-runtime:8", "--adapter", "lwa"}, kStartedJson);
  const PingResult ping = rig_->Ping(4);
  ASSERT_EQ(ping.Received, 4) << ping.Output;
  ASSERT_TRUE(ping.MinimumMs) << ping.Output;
  EXPECT_GE(*ping.MinimumMs, 100.0) << ping.Output;
  ASSERT_EQ(runner_->WaitForExit(30s), 0) << runner_->Output() << runner_->Errors();

  std::vector<JsonObject> objects;
  for (const std::string& line : Lines(runner_->Output())) {
    const std::optional<JsonObject> object = runner_test::ParseFlatJson(line);
    ASSERT_TRUE(object) << "not a JSON object: " << line;
    objects.push_back(*object);
  }
  ASSERT_EQ(objects.size(), 12u) << runner_->Output();  // adapter, started, 8 seconds, summary, report
  EXPECT_EQ(StringMember(objects[0], "type"), "adapter");
  EXPECT_EQ(StringMember(objects[0], "interface"), "lwa");
  EXPECT_EQ(StringMember(objects[0], "mac"), InsideMac());
  EXPECT_EQ(StringMember(objects[0], "chosen_by"), "option");
  EXPECT_EQ(StringMember(objects[1], "type"), "started");
  EXPECT_EQ(IntegerMember(objects[1], "runtime"), 8);

  const std::set<std::string> secondFields = {"type",           "time",           "second",
                                              "bytes_in",       "bytes_out",      "bytes_received",
                                              "bytes_sent",     "packets_dropped", "packets_delayed",
                                              "packets_duplicated", "packets_reordered", "packets_corrupted"};
  const std::regex isoTime(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$)");
  std::int64_t bytesIn = 0, bytesOut = 0, delayed = 0;
  for (int second = 1; second <= 8; ++second) {
    const JsonObject& object = objects[static_cast<std::size_t>(second + 1)];
    SCOPED_TRACE("second " + std::to_string(second));
    std::set<std::string> fields;
    for (const auto& [key, value] : object) fields.insert(key);
    EXPECT_EQ(fields, secondFields);
    EXPECT_EQ(StringMember(object, "type"), "second");
    EXPECT_EQ(IntegerMember(object, "second"), second);
    EXPECT_TRUE(std::regex_match(StringMember(object, "time").value_or(""), isoTime));
    bytesIn += IntegerMember(object, "bytes_in").value_or(-1);
    bytesOut += IntegerMember(object, "bytes_out").value_or(-1);
    const std::int64_t delayedSoFar = IntegerMember(object, "packets_delayed").value_or(-1);
    EXPECT_GE(delayedSoFar, delayed) << "the counters are the run's totals";
    delayed = delayedSoFar;
  }

  EXPECT_EQ(StringMember(objects.back(), "type"), "report");
  const JsonObject& summary = objects[objects.size() - 2];
  EXPECT_EQ(StringMember(summary, "type"), "summary");
  EXPECT_EQ(StringMember(summary, "reason"), "runtime");
  EXPECT_EQ(IntegerMember(summary, "seconds"), 8);
  EXPECT_EQ(IntegerMember(summary, "bytes_in"), bytesIn);
  EXPECT_EQ(IntegerMember(summary, "bytes_out"), bytesOut);
  // The echoes were over seconds before the end, so the per-second bytes the engine handed out and
  // its running totals account for the same frames.
  EXPECT_EQ(IntegerMember(summary, "bytes_received"), bytesIn);
  EXPECT_EQ(IntegerMember(summary, "bytes_sent"), bytesOut);
  EXPECT_EQ(IntegerMember(objects[9], "bytes_received"), bytesIn);
  // Only echoes crossed the link and each one was delayed exactly once.
  const std::int64_t frames = IntegerMember(summary, "packets_delayed").value_or(-1);
  EXPECT_GE(frames, 2 * 4);
  EXPECT_EQ(frames * kEchoFrameBytes, bytesIn + bytesOut);
  EXPECT_EQ(bytesIn % kEchoFrameBytes, 0);
  for (const char* none : {"packets_dropped", "packets_duplicated", "packets_reordered", "packets_corrupted"}) {
    EXPECT_EQ(IntegerMember(summary, none), 0) << none;
  }
}

TEST_F(RunnerE2ETest, PresetAloneSetsItsLatency) {
  StartDaemon();
  StartRunnerWith({"--preset", "3G, good signal", "--adapter", "lwa", "-runtime:60"});
  const PingResult ping = rig_->Ping(3);
  ASSERT_EQ(ping.Received, 3) << ping.Output;
  ASSERT_TRUE(ping.MinimumMs) << ping.Output;
  EXPECT_GE(*ping.MinimumMs, 180.0) << "90 ms each way: " << ping.Output;
  StopRunner();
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

class RunnerStopSignalTest : public RunnerE2ETest, public ::testing::WithParamInterface<int> {};

TEST_P(RunnerStopSignalTest, ASignalInTheMiddleOfARunRestoresTheAdapter) {
  StartDaemon();
  StartRunner(LatencyBothWays(50));
  const PingResult during = rig_->Ping(2);
  ASSERT_EQ(during.Received, 2) << during.Output;
  ASSERT_TRUE(during.AverageMs);
  EXPECT_GT(*during.AverageMs, 90.0) << "the emulation was not in force: " << during.Output;

  StopRunner(GetParam());
  EXPECT_NE(runner_->Output().find(" s (stopped by a signal) "), std::string::npos) << runner_->Output();
  ExpectAdapterRestored();
}

INSTANTIATE_TEST_SUITE_P(Signals, RunnerStopSignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return std::string(param.param == SIGINT ? "Sigint" : "Sigterm");
                         });

TEST_F(RunnerE2ETest, RunTimeLimitEndsTheRunByItself) {
  StartDaemon();
  StartRunner(ProfileChoice{}, 2);
  EXPECT_EQ(runner_->WaitForExit(20s), 0) << runner_->Output() << runner_->Errors();
  const std::string& output = runner_->Output();
  EXPECT_NE(output.find("Summary: 2 s (run time reached) "), std::string::npos) << output;
  EXPECT_EQ(CountLines(output, "Summary: "), 1) << output;
  EXPECT_EQ(CountLines(output, "Adapter: "), 1) << output;
  ExpectAdapterRestored();
}

TEST_F(RunnerE2ETest, KilledRunnerLeavesTheAdapterNormalWithinASecond) {
  StartDaemon();
  StartRunner(LatencyBothWays(50));

  ASSERT_TRUE(runner_->Signal(SIGKILL));
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_EQ(runner_->WaitForExit(10s), -1);
  // The daemon resets the adapter when the runner's connection closes.
  const PingResult ping = rig_->PingUntilNormal(killed, 1s);
  ASSERT_TRUE(RunnerRig::Normal(ping)) << "not back to normal within a second of the kill: " << ping.Output;
  std::printf("RTT after kill -9: %.3f ms\n", *ping.AverageMs);
  runner_.reset();
}

TEST_F(RunnerE2ETest, ADaemonThatStopsEndsTheRunWithOne) {
  StartDaemon();
  StartRunner(LatencyBothWays(50));
  ASSERT_TRUE(rig_->StopDaemon());
  EXPECT_EQ(runner_->WaitForExit(15s), 1) << runner_->Output() << runner_->Errors();
  EXPECT_NE(runner_->Errors().find("The connection to tsrdrv was lost; the emulation has ended\n"), std::string::npos)
      << runner_->Errors();
  EXPECT_EQ(CountLines(runner_->Output(), "Summary: "), 1) << runner_->Output();
  EXPECT_NE(runner_->Output().find(" s (the connection to tsrdrv was lost) "), std::string::npos) << runner_->Output();
  // The daemon took its hooks with it.
  ExpectAdapterRestored();
  runner_.reset();
}

TEST_F(RunnerE2ETest, CaptureFilesHoldTheFramesBeforeAndAfterProcessing) {
  StartDaemon();
  // Outgoing frames only, each one duplicated: the echoes are captured once before processing and
  // twice after it; the replies are not emulated and not captured.
  ProfileChoice choice;
  choice.Direction = 1;
  choice.Duplication = true;
  choice.DuplicationImpact = 1000;
  choice.CaptureBefore = rig_->Directory() + "/before.pcap";
  choice.CaptureAfter = rig_->Directory() + "/after.pcap";
  StartRunner(choice);

  // The pattern marks this test's echoes apart from the one that spanned the hooking.
  const PingResult ping = rig_->Ping(4, "0.2", "1", {"-p", "5a17e2e5"});
  EXPECT_EQ(ping.Transmitted, 4) << ping.Output;
  EXPECT_EQ(ping.Received, 4) << ping.Output;
  StopRunner();  // closes the files
  std::smatch duplicated;
  const std::string& output = runner_->Output();
  ASSERT_TRUE(std::regex_search(output, duplicated, std::regex(R"(Summary: .*Packets Duplicated: (\d+) )"))) << output;
  EXPECT_GE(std::stoi(duplicated[1]), 4) << output;

  const std::string requests = "icmp.type == 8 && frame contains 5a:17:e2:e5";
  const std::string replies = "icmp.type == 0 && frame contains 5a:17:e2:e5";
  EXPECT_EQ(CountFrames(choice.CaptureBefore, requests), 4);
  EXPECT_EQ(CountFrames(choice.CaptureAfter, requests), 8);
  EXPECT_EQ(CountFrames(choice.CaptureBefore, replies), 0);
  EXPECT_EQ(CountFrames(choice.CaptureAfter, replies), 0);
  ExpectAdapterRestored();
}

TEST_F(RunnerE2ETest, CheckPrintsWhatWouldRunAndStartsNothing) {
  StartDaemon();
  ProfileChoice choice = LatencyBothWays(50);
  choice.CaptureBefore = rig_->Directory() + "/never.pcap";
  runner_ = rig_->StartRunner({"--check", Profile(choice), "--adapter", "lwa", "-runtime:30"});
  ASSERT_EQ(runner_->WaitForExit(15s), 0) << runner_->Output() << runner_->Errors();
  const std::vector<std::string> lines = Lines(runner_->Output());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Adapter: lwa (" + InsideMac() + "), chosen by --adapter");
  const std::vector<std::string> expectedLines = {
      "Latency: 50 ms on 100 % of frames",
      "Capture: before processing to " + choice.CaptureBefore +
          ", after processing to nowhere (overwrite, snap length 65535)",
      "Run time: 30 s"};
  for (const std::string& expected : expectedLines) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected << "\n" << runner_->Output();
  }
  EXPECT_EQ(lines.back(), "Nothing was started (--check).");
  EXPECT_EQ(runner_->Output().find(kStarted), std::string::npos);
  EXPECT_FALSE(rig_->HasCaptureLinks()) << rig_->Links();
  EXPECT_EQ(rig_->TcxPrograms(), (std::pair<int, int>{0, 0}));
  EXPECT_FALSE(std::filesystem::exists(choice.CaptureBefore));
  runner_.reset();
}

TEST_F(RunnerE2ETest, ListAdaptersMarksTheAdapterWithTheDefaultRoute) {
  // A second veth in A, lwd, on a subnet of its own; either one may carry A's default route.
  NamespacePair& pair = rig_->Pair();
  const std::string other = "10.77." + std::to_string(pair.Subnet() + 128);
  MustRun({"ip", "link", "add", "name", "lwd", "netns", pair.A(), "type", "veth", "peer", "name", "lwe", "netns",
           pair.B()});
  MustRun({"ip", "-n", pair.A(), "addr", "add", other + ".1/24", "dev", "lwd"});
  MustRun({"ip", "-n", pair.B(), "addr", "add", other + ".2/24", "dev", "lwe"});
  MustRun({"ip", "-n", pair.B(), "link", "set", "lwe", "up"});
  MustRun({"ip", "-n", pair.A(), "link", "set", "lwd", "up"});
  StartDaemon();
  const std::string macs[] = {InsideMac(), MacOf(pair.A(), "lwd")};

  struct Case {
    const char* Name;
    std::vector<std::string> Route;
    const char* Default;
  };
  const std::vector<Case> cases = {
      {"ViaLwa", {"ip", "-n", pair.A(), "route", "replace", "default", "via", pair.AddressB()}, "lwa"},
      {"ViaLwd", {"ip", "-n", pair.A(), "route", "replace", "default", "via", other + ".2", "dev", "lwd"}, "lwd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    MustRun(c.Route);
    runner_ = rig_->StartRunner({"--list-adapters"});
    ASSERT_EQ(runner_->WaitForExit(15s), 0) << runner_->Output() << runner_->Errors();
    const std::vector<std::string> text = Lines(runner_->Output());
    ASSERT_EQ(text.size(), 3u) << runner_->Output();
    EXPECT_TRUE(text[0].starts_with("Position  Name")) << text[0];
    for (std::size_t k = 0; k < 2; ++k) {
      const std::string name = k == 0 ? "lwa" : "lwd";
      // The daemon lists the interfaces in its own order.
      const std::regex row("^[01] +" + name + " +" + name + " +" + macs[k] + (name == c.Default ? " +default$" : "$"));
      const auto matches = [&](const std::string& line) { return std::regex_match(line, row); };
      EXPECT_EQ(std::count_if(text.begin() + 1, text.end(), matches), 1) << name << "\n" << runner_->Output();
    }

    runner_ = rig_->StartRunner({"--json", "--list-adapters"});
    ASSERT_EQ(runner_->WaitForExit(15s), 0) << runner_->Errors();
    const std::vector<std::string> json = Lines(runner_->Output());
    ASSERT_EQ(json.size(), 2u) << runner_->Output();
    for (const std::string& line : json) {
      const std::optional<JsonObject> object = runner_test::ParseFlatJson(line);
      ASSERT_TRUE(object) << line;
      const std::string name = StringMember(*object, "interface").value_or("");
      EXPECT_EQ(runner_test::BooleanMember(*object, "default"), name == c.Default) << line;
    }
    runner_.reset();
  }
}

TEST_F(RunnerE2ETest, AnAdapterAnotherRunnerHoldsIsRefused) {
  StartDaemon();
  StartRunner(LatencyBothWays(50));
  second_ = rig_->StartRunner({"--adapter", "lwa", "-runtime:30", Profile(ProfileChoice{})});
  EXPECT_EQ(second_->WaitForExit(15s), 1);
  EXPECT_EQ(second_->Errors(),
            "Adapter lwa is already intercepted by another client of tsrdrv (mode 0x3): stop that emulation first\n");
  EXPECT_EQ(second_->Output(), "Adapter: lwa (" + InsideMac() + "), chosen by --adapter\n");
  second_.reset();

  // The first run goes on undisturbed.
  const PingResult ping = rig_->Ping(2);
  ASSERT_EQ(ping.Received, 2) << ping.Output;
  ASSERT_TRUE(ping.MinimumMs);
  EXPECT_GE(*ping.MinimumMs, 100.0) << ping.Output;
  StopRunner();
  ExpectAdapterRestored();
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
        BadProfileCase{"BadRate",
                       "<simulator-profile><general><rates><item><name>x</name></item></rates></general>"
                       "</simulator-profile>",
                       "Unable to open the profile: Invalid rate value: 0. Must be between 1200 and 1000000000."},
        BadProfileCase{"Missing", nullptr, "Unable to open the profile: No such file or directory"}),
    [](const ::testing::TestParamInfo<BadProfileCase>& param) { return param.param.Name; });

TEST_F(RunnerE2ETest, WithoutTheDaemonExitsWithThree) {
  const std::string profile = Profile(ProfileChoice{});
  runner_ = rig_->StartRunner({"/runtime:5", profile});
  EXPECT_EQ(runner_->WaitForExit(15s), 3);
  EXPECT_EQ(runner_->Errors(), std::string(kNoDriver) + "\n");
  EXPECT_EQ(runner_->Output(), "");
  runner_.reset();
}

}  // namespace
}  // namespace e2e_test
