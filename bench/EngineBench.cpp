// The engine's frame rate end to end: a real reader started by the controller, the pipeline and
// both send threads, on the simulated driver serving prepared frames and only counting what comes
// back. Each case prints "<case>_fps <frames per second>", the median of its runs, timed from the
// first frame served to the last one sent, with the run's fidelity report measured as in the
// product, and "<case>_report_off_fps" for the same case without it (the two alternate run by run,
// so a busy machine weighs on both alike); lines starting with "#" describe each run.
//
// engine_bench [--frames N] [--runs N] [--warmup N] [--poll-ms N] [--only CASE] [--report on|off|both]
// The end of a run is seen by polling every --poll-ms (1); under callgrind a longer period keeps
// the polling's own instructions out of the count.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/EmulationSettings.h"
#include "config/ShapingRate.h"
#include "driverapi/SimulatedDriver.h"
#include "engine/Controller.h"
#include "engine/Engine.h"
#include "tests/selection/FrameBuilder.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using driverapi::AdapterHandle;

constexpr std::size_t kPreparedFrames = 64;
// Frames that stop moving for this long end the run as failed rather than hanging the script.
constexpr auto kStallLimit = 30s;
// After the last frame was processed, sends that pause this long are over.
constexpr auto kQuietLimit = 300ms;

struct Case {
  const char* name;
  std::size_t frameLength;
  void (*configure)(config::TEmulationSettings&);
};

// The processor time of every thread so far. On a busy machine it says more about the engine's
// cost than the wall time, which includes waiting for a core.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void Nothing(config::TEmulationSettings&) {}

void Impaired(config::TEmulationSettings& s) {
  // 30 of the default resolution of 1000: 3 % each.
  s.Loss.Enabled = true;
  s.Loss.Impact = 30;
  s.Duplication.Enabled = true;
  s.Duplication.Impact = 30;
  s.Corruption.Enabled = true;
  s.Corruption.Impact = 30;
  s.Reordering.Enabled = true;
  s.Reordering.Impact = 30;
  s.Reordering.Gap = 3;
}

void LatencyZero(config::TEmulationSettings& s) {
  s.Latency.Enabled = true;
  s.Latency.Kind = config::kLatencyFixed;
  s.Latency.DelayFrom = 0;
  s.Latency.Impact = 100;
}

const Case kCases[] = {
    {"passthrough", 128, Nothing},
    {"impaired", 128, Impaired},
    {"latency0", 128, LatencyZero},
    {"passthrough_1514", driverapi::kMaxFrameSize, Nothing},
};

struct Options {
  // Runs of a few tenths of a second each varied by up to a fifth on a shared virtual machine,
  // hiding a difference of a few percent between the report on and off; runs of one to three
  // seconds and the median of seven show it.
  std::uint64_t frames = 20'000'000;
  int runs = 7;
  std::uint64_t warmup = 300'000;
  std::chrono::milliseconds poll{1};
  std::string only;
  std::string report = "both";  // "on", "off" or "both" (alternating run by run)
};

struct Outcome {
  bool ok = false;
  std::string failure;
  std::uint64_t in = 0;   // frames served by the driver
  std::uint64_t out = 0;  // frames the send threads handed back
  std::uint64_t dropped = 0;  // released by the pipeline but never sent: the send queue was full
  double seconds = 0;
  double cpuSeconds = 0;  // user and system time of all the process's threads over the run
};

// Distinct UDP frames between two hosts, padded to `length`; even ones leave the host, odd ones
// arrive at it.
void PrepareFrames(std::size_t length, std::vector<std::vector<std::uint8_t>>& frames,
                   std::vector<std::uint32_t>& directions) {
  frames.clear();
  directions.clear();
  for (std::size_t i = 0; i < kPreparedFrames; ++i) {
    const bool outgoing = i % 2 == 0;
    testing_frames::FrameLayout layout;
    layout.protocol = 17;
    layout.src = outgoing ? "10.77.0.1" : "10.77.0.2";
    layout.dst = outgoing ? "10.77.0.2" : "10.77.0.1";
    layout.srcPort = static_cast<std::uint16_t>(40000 + i);
    layout.dstPort = 9;
    layout.payload = 0;
    std::vector<std::uint8_t> frame = testing_frames::Build(layout);
    frame.resize(length, static_cast<std::uint8_t>(i));
    frames.push_back(std::move(frame));
    directions.push_back(outgoing ? driverapi::PACKET_FLAG_ON_SEND : driverapi::PACKET_FLAG_ON_RECEIVE);
  }
}

class Bench {
 public:
  explicit Bench(std::chrono::milliseconds poll)
      : poll_(poll), engine_(driver_, [this](const std::string& text) { Report(text); }), controller_(engine_) {
    driver_.SetRecordFrames(false);
    adapter_ = driver_.AddAdapter({.Name = "bench0", .Mac = {0x02, 0, 0, 0, 0, 0x01}});
    rates_.AddBuiltInRates();
    rates_.Sort();
    // The impairments draw the same sequence in every run.
    engine_.FixedSeed = 1;
  }

  void SetReport(bool on) { controller_.SetFidelityReport(on); }

  Outcome Run(const Case& c, std::uint64_t total) {
    Outcome outcome = RunOnce(c, total);
    controller_.StopEmulation();
    std::lock_guard guard(errorsMutex_);
    if (outcome.ok && !errors_.empty()) {
      outcome.ok = false;
      outcome.failure = "the engine reported: " + errors_.front();
    }
    errors_.clear();
    return outcome;
  }

 private:
  void Report(const std::string& text) {
    std::lock_guard guard(errorsMutex_);
    errors_.push_back(text);
  }

  struct Progress {
    std::uint64_t processed = 0;  // frames that passed the impairments
    std::uint64_t released = 0;   // frames handed to the send threads
  };

  Progress ReadCounters() const {
    const engine::TEngineCounters counters = controller_.Counters();
    return {counters.InProcessed + counters.OutProcessed, counters.InReleasedPackets + counters.OutReleasedPackets};
  }

  Outcome RunOnce(const Case& c, std::uint64_t total) {
    Outcome outcome;
    config::TEmulationSettings settings;
    c.configure(settings);
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<std::uint32_t> directions;
    PrepareFrames(c.frameLength, frames, directions);
    driver_.ClearSent();

    driverapi::AdapterList list{};
    if (!driver_.GetTcpipBoundAdaptersInfo(list) ||
        !controller_.StartEmulation(list, 0, engine::TBridgeSetting{}, settings, rates_)) {
      outcome.failure = "the emulation did not start";
      return outcome;
    }
    // The reader redirects the adapter once its thread runs; the clock starts when frames can flow.
    const std::uint32_t redirecting = driverapi::MODE_SEND_REDIRECT | driverapi::MODE_RECV_REDIRECT;
    const auto modeDeadline = Steady::now() + 10s;
    while (driver_.Mode(adapter_) != redirecting) {
      if (Steady::now() > modeDeadline) {
        outcome.failure = "the reader did not redirect the adapter";
        return outcome;
      }
      std::this_thread::sleep_for(100us);
    }

    const double cpuStart = CpuSeconds();
    const auto start = Steady::now();
    driver_.SetFrameSource(adapter_, std::move(frames), std::move(directions), total);
    // Polled rather than waited for: a waiter on the driver's send count is woken by every batch
    // sent, which would take CPU from the threads being measured.
    std::uint64_t served = 0, sent = 0;
    auto lastSentChange = start, lastProgress = start, processedAt = start;
    std::optional<std::uint64_t> expected;  // frames released, known once every frame was processed
    for (;;) {
      std::this_thread::sleep_for(poll_);
      const auto now = Steady::now();
      const std::uint64_t nowSent = driver_.SentCount();
      if (nowSent != sent) {
        sent = nowSent;
        lastSentChange = lastProgress = now;
      }
      if (served < total) {
        const std::uint64_t nowServed = driver_.SourceServed(adapter_);
        if (nowServed != served) {
          served = nowServed;
          lastProgress = now;
        }
      }
      if (served == total && !expected) {
        const Progress p = ReadCounters();
        if (p.processed >= total) {
          expected = p.released;
          processedAt = now;
        }
      }
      if (expected && sent >= *expected) break;
      // A full send queue drops a frame without counting it: once every frame was processed and
      // nothing more was sent for a while, what is missing was dropped there.
      if (expected && now - std::max(lastSentChange, processedAt) > kQuietLimit) break;
      if (now - lastProgress > kStallLimit) {
        const Progress p = ReadCounters();
        outcome.in = served;
        outcome.out = sent;
        outcome.failure = "frames stopped moving: " + std::to_string(served) + " of " + std::to_string(total) +
                          " served, " + std::to_string(p.processed) + " processed, " + std::to_string(p.released) +
                          " released, " + std::to_string(sent) + " sent";
        return outcome;
      }
    }
    outcome.seconds = std::chrono::duration<double>(lastSentChange - start).count();
    outcome.cpuSeconds = CpuSeconds() - cpuStart;
    outcome.in = served;
    outcome.out = sent;
    outcome.dropped = *expected > sent ? *expected - sent : 0;
    outcome.ok = true;
    return outcome;
  }

  std::chrono::milliseconds poll_;
  driverapi::SimulatedDriver driver_;
  std::mutex errorsMutex_;
  std::vector<std::string> errors_;
  config::TShapingRateTable rates_;
  AdapterHandle adapter_ = 0;
  // After the driver and the error list, which the engine's threads use; the controller's run
  // ends before the engine goes.
  engine::TEngine engine_;
  engine::TEngineController controller_;
};

std::uint64_t Number(const char* text, const char* option) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') {
    std::fprintf(stderr, "%s needs a number, not \"%s\"\n", option, text);
    std::exit(2);
  }
  return value;
}

Options Parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr,
                   "usage: engine_bench [--frames N] [--runs N] [--warmup N] [--poll-ms N] [--only CASE] "
                   "[--report on|off|both]\n");
      std::exit(2);
    }
    const char* value = argv[++i];
    if (arg == "--frames") {
      options.frames = std::max<std::uint64_t>(Number(value, "--frames"), 1);
    } else if (arg == "--runs") {
      options.runs = static_cast<int>(std::clamp<std::uint64_t>(Number(value, "--runs"), 1, 100));
    } else if (arg == "--warmup") {
      options.warmup = Number(value, "--warmup");
    } else if (arg == "--poll-ms") {
      options.poll = std::chrono::milliseconds(std::clamp<std::uint64_t>(Number(value, "--poll-ms"), 1, 1000));
    } else if (arg == "--only") {
      options.only = value;
    } else if (arg == "--report") {
      options.report = value;
      if (options.report != "on" && options.report != "off" && options.report != "both") {
        std::fprintf(stderr, "--report takes on, off or both\n");
        std::exit(2);
      }
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      std::exit(2);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  Bench bench(options.poll);
  if (options.warmup > 0) {
    // Touches the send queues' storage and settles the threads before anything is timed.
    const Outcome warm = bench.Run(kCases[0], options.warmup);
    if (!warm.ok) {
      std::fprintf(stderr, "warm-up failed: %s\n", warm.failure.c_str());
      return 1;
    }
  }
  bool matched = false;
  for (const Case& c : kCases) {
    if (!options.only.empty() && options.only != c.name) continue;
    matched = true;
    std::vector<double> rates[2], nanoseconds[2];  // [0] report on, [1] off
    for (int run = 1; run <= options.runs; ++run) {
      for (const bool report : {true, false}) {
        if (options.report == (report ? "off" : "on")) continue;
        bench.SetReport(report);
        const Outcome o = bench.Run(c, options.frames);
        const char* label = report ? "" : " (report off)";
        if (!o.ok) {
          std::printf("# %s%s run %d failed: %s\n", c.name, label, run, o.failure.c_str());
          std::fflush(stdout);
          return 1;
        }
        // Frames the engine saw through, lost and duplicated ones included, but not those it
        // dropped for want of room in a send queue.
        const double fps = static_cast<double>(o.in - o.dropped) / o.seconds;
        const double ns = o.cpuSeconds * 1e9 / static_cast<double>(o.in);
        std::printf(
            "# %s%s run %d: %llu frames in, %llu out, %llu dropped by full send queues, %.3f s, %.0f frames/s, "
            "cpu %.3f s (%.0f ns per frame)\n",
            c.name, label, run, static_cast<unsigned long long>(o.in), static_cast<unsigned long long>(o.out),
            static_cast<unsigned long long>(o.dropped), o.seconds, fps, o.cpuSeconds, ns);
        std::fflush(stdout);
        rates[report ? 0 : 1].push_back(fps);
        nanoseconds[report ? 0 : 1].push_back(ns);
      }
    }
    const auto median = [](std::vector<double>& values) {
      std::sort(values.begin(), values.end());
      return values[values.size() / 2];
    };
    if (!rates[0].empty()) {
      std::printf("%s_fps %.0f\n", c.name, median(rates[0]));
      std::printf("%s_cpu_ns %.0f\n", c.name, median(nanoseconds[0]));
    }
    if (!rates[1].empty()) {
      std::printf("%s_report_off_fps %.0f\n", c.name, median(rates[1]));
      std::printf("%s_report_off_cpu_ns %.0f\n", c.name, median(nanoseconds[1]));
    }
    std::fflush(stdout);
  }
  if (!matched) {
    std::fprintf(stderr, "no case named %s\n", options.only.c_str());
    return 2;
  }
  return 0;
}
