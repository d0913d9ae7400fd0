#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "engine/Fidelity.h"
#include "tests/common/TemporaryFolder.h"
#include "tests/engine/EngineFixture.h"

namespace engine_test {
namespace {

// --- The sketch -------------------------------------------------------------------------------

TEST(ValueSketchTest, EveryValueFallsInsideItsBucket) {
  std::uint64_t previousLow = 0;
  for (int bucket = 1; bucket < engine::TValueSketch::kBuckets; ++bucket) {
    // Buckets tile the number line without gaps or overlaps.
    ASSERT_EQ(engine::TValueSketch::BucketLow(bucket),
              engine::TValueSketch::BucketLow(bucket - 1) + engine::TValueSketch::BucketWidth(bucket - 1))
        << bucket;
    ASSERT_GT(engine::TValueSketch::BucketLow(bucket), previousLow);
    previousLow = engine::TValueSketch::BucketLow(bucket);
  }
  for (const std::uint64_t value : {0ull, 1ull, 255ull, 256ull, 257ull, 511ull, 512ull, 50'000ull, 50'123ull,
                                    999'999ull, 60'000'000ull, (1ull << 40) - 1}) {
    const int bucket = engine::TValueSketch::BucketOf(value);
    EXPECT_LE(engine::TValueSketch::BucketLow(bucket), value) << value;
    EXPECT_LT(value, engine::TValueSketch::BucketLow(bucket) + engine::TValueSketch::BucketWidth(bucket)) << value;
    // Never wider than 1/128 of the values it holds.
    EXPECT_LE(engine::TValueSketch::BucketWidth(bucket) * 128, std::max<std::uint64_t>(value, 128) + 128) << value;
  }
  // Beyond the last octave every value lands in the last bucket rather than outside the table.
  EXPECT_EQ(engine::TValueSketch::BucketOf(~0ull), engine::TValueSketch::kBuckets - 1);
}

TEST(ValueSketchTest, QuantilesStayWithinTheBucketPrecision) {
  struct Case {
    const char* Name;
    std::function<std::uint64_t(std::mt19937_64&)> Draw;
  };
  const Case cases[] = {
      {"uniform 0..100 ms in us", [](std::mt19937_64& g) { return std::uniform_int_distribution<std::uint64_t>(0, 100'000)(g); }},
      {"around 50 ms", [](std::mt19937_64& g) { return 50'000 + std::uniform_int_distribution<std::uint64_t>(0, 400)(g); }},
      {"small exact values", [](std::mt19937_64& g) { return std::uniform_int_distribution<std::uint64_t>(0, 200)(g); }},
      {"heavy tail", [](std::mt19937_64& g) { return static_cast<std::uint64_t>(std::exponential_distribution<>(1e-5)(g)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::mt19937_64 generator(7);
    engine::TValueSketch sketch;
    std::vector<std::uint64_t> values;
    for (int i = 0; i < 100'000; ++i) {
      values.push_back(c.Draw(generator));
      sketch.Add(values.back());
    }
    std::sort(values.begin(), values.end());
    double sum = 0;
    for (const std::uint64_t v : values) sum += static_cast<double>(v);
    EXPECT_EQ(sketch.Count(), values.size());
    EXPECT_DOUBLE_EQ(sketch.Mean(), sum / static_cast<double>(values.size()));
    EXPECT_EQ(sketch.Max(), values.back());
    for (const double q : {0.5, 0.9, 0.99}) {
      const auto exact = static_cast<double>(values[static_cast<std::size_t>(std::ceil(q * values.size())) - 1]);
      EXPECT_NEAR(sketch.Quantile(q), exact, std::max(0.5, exact * 0.004)) << q;
    }
  }
}

TEST(ValueSketchTest, EmptyAndSingleValue) {
  engine::TValueSketch sketch;
  EXPECT_EQ(sketch.Quantile(0.5), 0);
  EXPECT_EQ(sketch.Mean(), 0);
  sketch.Add(123'456);
  // One value: every quantile is that value's bucket, and never above the value itself.
  EXPECT_LE(sketch.Quantile(0.99), 123'456);
  EXPECT_NEAR(sketch.Quantile(0.5), 123'456, 123'456 * 0.004);
  EXPECT_EQ(sketch.Max(), 123'456u);
}

// --- The pipeline's measurements --------------------------------------------------------------

class FidelityTest : public EngineTest {
 protected:
  engine::TFidelityReport Report() {
    platform::ScopedLock rate(engine.RateLock);
    return engine.Fidelity->Report(clock.Now().time_since_epoch().count(), engine.Counters);
  }

  void ReleaseDue() { engine::ReleaseLatencyQueue(engine); }
};

TEST_F(FidelityTest, DelayGivenMatchesTheFixedLatency) {
  settings.Latency.Enabled = true;
  settings.Latency.Kind = config::kLatencyFixed;
  settings.Latency.DelayFrom = 50;
  settings.Latency.Impact = 100;
  Apply();
  // Frames captured 1 ms apart; each leaves when its 50 ms are up.
  for (int i = 0; i < 100; ++i) {
    Push(Packet(i % 2 == 0 ? PACKET_FLAG_ON_SEND : PACKET_FLAG_ON_RECEIVE, 100, static_cast<std::uint8_t>(i)));
    clock.Advance(1ms);
    ReleaseDue();
  }
  for (int i = 0; i < 60; ++i) {
    clock.Advance(1ms);
    ReleaseDue();
  }
  ExpectSent(50, 50);
  const engine::TFidelityReport report = Report();
  for (const engine::TDirectionFidelity* d : {&report.In, &report.Out}) {
    EXPECT_EQ(d->FramesIn, 50u);
    EXPECT_EQ(d->FramesOut, 50u);
    EXPECT_EQ(d->BytesOut, 5000u);
    EXPECT_EQ(d->DelayGivenUs.Count, 50u);
    EXPECT_DOUBLE_EQ(d->DelayGivenUs.Mean, 50'000);
    EXPECT_DOUBLE_EQ(d->DelayGivenUs.Max, 50'000);
    EXPECT_NEAR(d->DelayGivenUs.Median, 50'000, 200);
    EXPECT_DOUBLE_EQ(d->DelayAskedMs.Mean, 50);
    EXPECT_DOUBLE_EQ(d->DelayExcessUs.Max, 0);
    EXPECT_EQ(d->Delayed.Chosen, 50u);
    EXPECT_DOUBLE_EQ(d->Delayed.AskedShare(), 1.0);
    EXPECT_EQ(d->OutOfOrder, 0u);
  }
}

TEST_F(FidelityTest, LateReleaseShowsAsExcess) {
  settings.Latency.Enabled = true;
  settings.Latency.DelayFrom = 10;
  settings.Latency.Impact = 100;
  Apply();
  Push(Packet(PACKET_FLAG_ON_SEND));
  // The latency thread came 3 ms late.
  clock.Advance(13ms);
  ReleaseDue();
  ExpectSent(1, 0);
  const engine::TFidelityReport report = Report();
  EXPECT_DOUBLE_EQ(report.Out.DelayGivenUs.Mean, 13'000);
  EXPECT_DOUBLE_EQ(report.Out.DelayExcessUs.Mean, 3'000);
  EXPECT_EQ(report.In.FramesIn, 0u);
}

TEST_F(FidelityTest, SharesFollowTheSettingEachFrameWasDecidedUnder) {
  struct Case {
    const char* Name;
    std::function<void(config::TEmulationSettings&)> Set;
    std::function<const engine::TShareFigures&(const engine::TDirectionFidelity&)> Figures;
    double Asked;
  };
  const Case cases[] = {
      {"loss 5 %", [](auto& s) { s.Loss = {true, 50, config::kAmountPercentage, 1, 1}; },
       [](const auto& d) -> const auto& { return d.Loss; }, 0.05},
      {"loss in bursts of 3", [](auto& s) { s.Loss = {true, 100, config::kAmountPercentage, 3, 3}; },
       [](const auto& d) -> const auto& { return d.Loss; }, 0.10},
      {"loss every 4th", [](auto& s) { s.Loss = {true, 4, config::kAmountFixedNumber, 1, 1}; },
       [](const auto& d) -> const auto& { return d.Loss; }, 0.25},
      {"duplication 20 %", [](auto& s) { s.Duplication = {true, 200, config::kAmountPercentage}; },
       [](const auto& d) -> const auto& { return d.Duplication; }, 0.20},
      {"reordering 10 %", [](auto& s) { s.Reordering = {true, 100, 2}; },
       [](const auto& d) -> const auto& { return d.Reordering; }, 0.10},
      {"corruption 3 %", [](auto& s) { s.Corruption.Enabled = true; s.Corruption.Impact = 30; },
       [](const auto& d) -> const auto& { return d.Corruption; }, 0.03},
  };
  constexpr int kFrames = 20'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    settings = config::TEmulationSettings{};
    c.Set(settings);
    RecreateQueues(10000);
    {
      platform::ScopedLock rate(engine.RateLock);
      engine.Counters = engine::TEngineCounters{};
      engine.Fidelity->Reset(0, 0);
    }
    Apply();
    for (int i = 0; i < kFrames; ++i) {
      Push(Packet(PACKET_FLAG_ON_SEND));
      // Emptied as it goes: a send queue that fills drops frames, the end markers among them.
      if (i % 2000 == 1999) TakeSent();
    }
    const engine::TDirectionFidelity out = Report().Out;
    const engine::TShareFigures& f = c.Figures(out);
    EXPECT_EQ(f.Decided, static_cast<std::uint64_t>(kFrames));
    EXPECT_NEAR(f.AskedShare(), c.Asked, 1e-9);
    // Five standard deviations of a binomial share: a fault in the draw or the count shows, chance
    // does not. Bursts of three move together, which widens the spread.
    const bool bursts = std::string(c.Name).find("bursts") != std::string::npos;
    const double sigma = std::sqrt(c.Asked * (1 - c.Asked) / static_cast<double>(f.Decided)) * (bursts ? 2 : 1);
    EXPECT_NEAR(f.Share(), c.Asked, 5 * sigma);
  }
}

TEST_F(FidelityTest, AskedShareWeighsEachSettingByItsFrames) {
  settings.Loss = {true, 100, config::kAmountPercentage, 1, 1};  // 10 %
  Apply();
  for (int i = 0; i < 3000; ++i) Push(Packet(PACKET_FLAG_ON_RECEIVE));
  settings.Loss.Enabled = false;
  Apply(engine::ssLoss);
  for (int i = 0; i < 1000; ++i) Push(Packet(PACKET_FLAG_ON_RECEIVE));
  TakeSent();
  const engine::TShareFigures loss = Report().In.Loss;
  EXPECT_EQ(loss.Decided, 4000u);
  EXPECT_NEAR(loss.Expected, 300, 1e-6);
  EXPECT_NEAR(loss.AskedShare(), 0.075, 1e-9);
}

TEST_F(FidelityTest, ReorderedFramesAreSeenOutOfOrder) {
  settings.Reordering = {true, 300, 2};
  Apply();
  for (int i = 0; i < 2000; ++i) Push(Packet(PACKET_FLAG_ON_SEND, 100, static_cast<std::uint8_t>(i)));
  // Reordering off releases nothing more: the held frames are discarded.
  const engine::TFidelityReport report = Report();
  const engine::TEngineCounters counters = Counters();
  EXPECT_GT(report.Out.OutOfOrder, 0u);
  // Every held frame that has left overtook no one; each one released late is one out of order.
  EXPECT_LE(report.Out.OutOfOrder, counters.OutReordered);
  std::size_t held;
  {
    platform::ScopedLock rate(engine.RateLock);
    held = static_cast<std::size_t>(engine.ReorderQueueOut->Count());
  }
  EXPECT_EQ(report.Out.OutOfOrder + held, counters.OutReordered);
  TakeSent();
}

TEST_F(FidelityTest, BitErrorModesLeaveTheExpectedCorruptionUnknown) {
  settings.Corruption.Enabled = true;
  settings.Corruption.Type = config::kCorruptionBitErrorRatio;
  settings.Corruption.BerValue = "1E-4";
  Apply();
  for (int i = 0; i < 10; ++i) Push(Packet(PACKET_FLAG_ON_SEND, 1500));
  TakeSent();
  const engine::TShareFigures corruption = Report().Out.Corruption;
  EXPECT_FALSE(corruption.ExpectedKnown);
  EXPECT_EQ(corruption.Chosen, 10u);
}

TEST_F(FidelityTest, ShaperWaitRateAndQueueDrops) {
  rates.Add(config::TShapingRate("Ten frames", "8000"));  // 1000 bytes per second
  rates.Sort();
  SetRate("Ten frames");
  RecreateQueues(20);
  Apply();
  // 30 frames of 100 bytes at once: 20 wait, 10 find the queue full (the credit starts at 0).
  for (int i = 0; i < 30; ++i) Push(Packet(PACKET_FLAG_ON_SEND, 100));
  // Three seconds of timer ticks: 10 frames leave each second.
  for (int tick = 0; tick < 300; ++tick) {
    clock.Advance(10ms);
    engine::RefillCredit(engine, 10);
    engine::DrainShaperQueues(engine);
  }
  TakeSent();
  const engine::TDirectionFidelity out = Report().Out;
  EXPECT_EQ(out.QueueFullDrops, 10u);
  EXPECT_EQ(out.FramesOut, 20u);
  EXPECT_EQ(out.ShaperWaitUs.Count, 20u);
  // Frame n waits 100 x n ms for its credit.
  EXPECT_DOUBLE_EQ(out.ShaperWaitUs.Max, 2'000'000);
  EXPECT_DOUBLE_EQ(out.ShaperWaitUs.Mean, 1'050'000);
  EXPECT_EQ(out.RateLimit, 1000);
  // The first second released frames 1 to 9 (the bucket starts empty), the second frames 10 to 19;
  // the third, still going when the report is taken, is left out.
  EXPECT_EQ(out.RatePerSecond.Count, 2u);
  EXPECT_DOUBLE_EQ(out.RatePerSecond.Max, 1000);
  EXPECT_DOUBLE_EQ(out.RatePerSecond.Mean, 950);
}

TEST_F(FidelityTest, CopiesCountAsBytesButNotAsFrames) {
  settings.Duplication = {true, 2, config::kAmountFixedNumber};  // every 2nd frame
  Apply();
  for (int i = 0; i < 10; ++i) Push(Packet(PACKET_FLAG_ON_SEND, 100, static_cast<std::uint8_t>(i)));
  clock.Advance(1100ms);
  Push(Packet(PACKET_FLAG_ON_SEND, 100));  // the 11th, not duplicated, in the next second
  ExpectSent(16, 0);
  const engine::TDirectionFidelity out = Report().Out;
  EXPECT_EQ(out.FramesIn, 11u);
  EXPECT_EQ(out.FramesOut, 16u);
  EXPECT_EQ(out.BytesOut, 1600u);
  // One delay per captured frame: a copy was never captured on its own.
  EXPECT_EQ(out.DelayGivenUs.Count, 11u);
  EXPECT_EQ(out.OutOfOrder, 0u);
  // The first second's rate holds the copies' bytes.
  EXPECT_EQ(out.RatePerSecond.Count, 1u);
  EXPECT_DOUBLE_EQ(out.RatePerSecond.Max, 1500);
}

TEST_F(FidelityTest, ADirectionsLastSecondCountsOnceItReleasesAgain) {
  Apply();
  clock.Advance(100ms);
  for (int i = 0; i < 3; ++i) Push(Packet(PACKET_FLAG_ON_RECEIVE, 100));
  for (int i = 0; i < 2; ++i) Push(Packet(PACKET_FLAG_ON_SEND, 100));
  // Only the outgoing direction goes on, in the next two seconds.
  clock.Advance(1100ms);
  Push(Packet(PACKET_FLAG_ON_SEND, 100));
  clock.Advance(1100ms);
  Push(Packet(PACKET_FLAG_ON_SEND, 100));
  ExpectSent(4, 3);
  engine::TFidelityReport report = Report();
  // The seconds before the one still going: 200 and 100 bytes.
  EXPECT_EQ(report.Out.RatePerSecond.Count, 2u);
  EXPECT_DOUBLE_EQ(report.Out.RatePerSecond.Max, 200);
  EXPECT_DOUBLE_EQ(report.Out.RatePerSecond.Mean, 150);
  // The incoming direction fell silent: its last second is left out, as a second still going...
  EXPECT_EQ(report.In.RatePerSecond.Count, 0u);
  // ...until it releases again.
  Push(Packet(PACKET_FLAG_ON_RECEIVE, 100));
  ExpectSent(0, 1);
  report = Report();
  EXPECT_EQ(report.In.RatePerSecond.Count, 1u);
  EXPECT_DOUBLE_EQ(report.In.RatePerSecond.Max, 300);
}

TEST_F(FidelityTest, SwitchedOffMeasuresNothing) {
  engine.FidelityEnabled = false;
  settings.Loss = {true, 500, config::kAmountPercentage, 1, 1};
  Apply();
  for (int i = 0; i < 100; ++i) Push(Packet(PACKET_FLAG_ON_SEND));
  TakeSent();
  const engine::TFidelityReport report = Report();
  EXPECT_EQ(report.Out.FramesIn, 0u);
  EXPECT_EQ(report.Out.DelayGivenUs.Count, 0u);
  EXPECT_EQ(report.Out.Loss.Expected, 0);
  // The statistics list still counts.
  EXPECT_EQ(Counters().OutProcessed, 100u);
}

// --- The decision log -------------------------------------------------------------------------

std::vector<std::string> Lines(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class DecisionLogTest : public FidelityTest {
 protected:
  DecisionLogTest() {
    directory_ = testsupport::NewTemporaryFolder("decisions_test");
  }
  ~DecisionLogTest() override { std::filesystem::remove_all(directory_); }

  std::string File(const char* name) const { return directory_ + "/" + name; }

  void Open(const std::string& file, std::uint64_t seed) {
    platform::ScopedLock rate(engine.RateLock);
    engine.Decisions = std::make_unique<engine::TDecisionLog>(file, seed);
  }
  void Close() {
    std::unique_ptr<engine::TDecisionLog> log;
    {
      platform::ScopedLock rate(engine.RateLock);
      log = std::move(engine.Decisions);
    }
  }

  std::string directory_;
};

TEST_F(DecisionLogTest, OneLinePerFrameWithWhatWasDone) {
  const std::string file = File("run.jsonl");
  Open(file, 99);
  settings.Latency.Enabled = true;
  settings.Latency.DelayFrom = 20;
  settings.Loss = {true, 4, config::kAmountFixedNumber, 1, 1};  // every 4th frame
  settings.Duplication = {true, 3, config::kAmountFixedNumber};  // every 3rd
  Apply();
  for (int i = 0; i < 4; ++i) Push(Packet(PACKET_FLAG_ON_SEND, 60 + i));
  clock.Advance(25ms);
  ReleaseDue();
  ExpectSent(4, 0);  // frames 1, 2, 3 twice (a copy), not 4
  Close();
  const std::vector<std::string> lines = Lines(file);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], R"({"type":"decisions","seed":99})");
  EXPECT_EQ(lines[1],
            R"({"seq":1,"dir":"out","len":60,"in_us":0,"out_us":25000,"fate":"released","delay_asked_ms":20,)"
            R"("delay_given_us":25000,"lost":false,"duplicated":false,"reordered":false,"corrupted_bit":null})");
  EXPECT_NE(lines[3].find(R"("seq":3,)"), std::string::npos);
  EXPECT_NE(lines[3].find(R"("duplicated":true)"), std::string::npos);
  EXPECT_EQ(lines[4],
            R"({"seq":4,"dir":"out","len":63,"in_us":0,"out_us":null,"fate":"lost","delay_asked_ms":20,)"
            R"("delay_given_us":null,"lost":true,"duplicated":false,"reordered":false,"corrupted_bit":null})");
}

TEST_F(DecisionLogTest, CorruptedBitIsTheOneThatChanged) {
  const std::string file = File("bits.jsonl");
  Open(file, 1);
  settings.Corruption.Enabled = true;
  settings.Corruption.Impact = 1000;
  Apply();
  const driverapi::PacketBuffer original = Packet(PACKET_FLAG_ON_SEND, 64, 0x10);
  Push(original);
  const SentFrames sent = ExpectSent(1, 0);
  Close();
  const std::vector<std::string> lines = Lines(file);
  ASSERT_EQ(lines.size(), 2u);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(lines[1], match, std::regex(R"("corrupted_bit":(\d+))")));
  const int bit = std::stoi(match[1]);
  driverapi::PacketBuffer expected = original;
  expected.Frame[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  ASSERT_EQ(sent.Out[0].Bytes.size(), 64u);
  EXPECT_TRUE(std::equal(sent.Out[0].Bytes.begin(), sent.Out[0].Bytes.end(), expected.Frame));
}

TEST(DecisionLogOpenTest, AFailedWriteIsToldAtTheClose) {
  engine::TDecisionLog log("/dev/full", 1);
  for (int i = 0; i < 10; ++i) log.Record(engine::TDecision{});
  const std::optional<std::string> problem = log.Close();
  ASSERT_TRUE(problem);
  EXPECT_EQ(*problem, "Unable to write the decision log: No space left on device (/dev/full)");
  EXPECT_FALSE(log.Close());  // once
}

TEST(DecisionLogOpenTest, UnwritablePathFailsWithItsName) {
  try {
    engine::TDecisionLog log("/nonexistent-dir/decisions.jsonl", 1);
    FAIL() << "opened";
  } catch (const platform::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unable to open the decision log: /nonexistent-dir/decisions.jsonl: No such file or directory");
  }
}

// --- Replaying a run ---------------------------------------------------------------------------

// The decisions of a log line, its times left out: the times are the machine's, the decisions the seed's.
std::string WithoutTimes(const std::string& line) {
  static const std::regex kTimes(R"re("(in_us|out_us|delay_given_us)":(-?\d+|null))re");
  return std::regex_replace(line, kTimes, "\"$1\":_");
}

// A whole run through the controller's threads on the simulated driver, with the real clock: the
// reader, the latency thread and the send threads run as in a real emulation.
class ReplayTest : public ::testing::Test {
 protected:
  ReplayTest() {
    adapter_ = driver_.AddAdapter({.Name = "replay0", .Mac = {0x02, 0, 0, 0, 0, 0x21}});
    rates_.AddBuiltInRates();
    rates_.Sort();
    directory_ = testsupport::NewTemporaryFolder("replay_test");
    // The same frames each run: 64 distinct ones, both ways, of different lengths.
    for (int i = 0; i < 64; ++i) {
      std::vector<std::uint8_t> frame(60 + i * 7);
      for (std::size_t k = 0; k < frame.size(); ++k) frame[k] = static_cast<std::uint8_t>(i + k);
      frames_.push_back(std::move(frame));
      directions_.push_back(i % 3 == 0 ? PACKET_FLAG_ON_RECEIVE : PACKET_FLAG_ON_SEND);
    }
  }
  ~ReplayTest() override {
    controller_.StopEmulation();
    std::filesystem::remove_all(directory_);
  }

  // Runs `total` frames with every random impairment on and returns the log's lines.
  std::vector<std::string> Run(std::uint64_t seed, const char* name, std::uint64_t total) {
    config::TEmulationSettings settings;
    settings.Latency = {true, config::kLatencyRandom, 0, 4, 50, 0};
    settings.Loss = {true, 50, config::kAmountPercentage, 1, 3};
    settings.Duplication = {true, 50, config::kAmountPercentage};
    settings.Reordering = {true, 50, 2};
    settings.Corruption.Enabled = true;
    settings.Corruption.Impact = 50;
    settings.Seed = seed;
    settings.DecisionLog = directory_ + "/" + name;
    driverapi::AdapterList list{};
    EXPECT_TRUE(driver_.GetTcpipBoundAdaptersInfo(list));
    EXPECT_TRUE(controller_.StartEmulation(list, 0, {}, settings, rates_));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (driver_.Mode(adapter_) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    driver_.SetFrameSource(adapter_, frames_, directions_, total);
    // Every frame has met the impairments once both ways' processed counts add up.
    for (;;) {
      const engine::TEngineCounters c = controller_.Counters();
      if (c.InProcessed + c.OutProcessed >= total || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(2ms);
    }
    controller_.StopEmulation();
    EXPECT_EQ(controller_.Seed(), seed);
    return Lines(settings.DecisionLog);
  }

  driverapi::SimulatedDriver driver_;
  config::TShapingRateTable rates_;
  engine::TEngine engine_{driver_, [](const std::string& text) { ADD_FAILURE() << text; }};
  engine::TEngineController controller_{engine_};
  driverapi::AdapterHandle adapter_ = 0;
  std::string directory_;
  std::vector<std::vector<std::uint8_t>> frames_;
  std::vector<std::uint32_t> directions_;
};

TEST_F(ReplayTest, SameSeedSameDecisionsOtherSeedOthers) {
  constexpr std::uint64_t kFrames = 3000;
  const std::vector<std::string> first = Run(4242, "first.jsonl", kFrames);
  const std::vector<std::string> again = Run(4242, "again.jsonl", kFrames);
  const std::vector<std::string> other = Run(4243, "other.jsonl", kFrames);
  ASSERT_GT(first.size(), kFrames * 9 / 10);  // held frames still waiting at the stop are not logged
  EXPECT_EQ(first[0], R"({"type":"decisions","seed":4242})");
  ASSERT_EQ(first.size(), again.size());
  std::size_t same = 0, impaired = 0;
  for (std::size_t i = 1; i < first.size(); ++i) {
    ASSERT_EQ(WithoutTimes(first[i]), WithoutTimes(again[i])) << "line " << i;
    if (first[i].find(R"("fate":"released")") == std::string::npos || first[i].find(":true") != std::string::npos)
      ++impaired;
    if (i < other.size() && WithoutTimes(first[i]) == WithoutTimes(other[i])) ++same;
  }
  // Every kind of decision was made, so the comparison covered them all.
  EXPECT_GT(impaired, kFrames / 20);
  for (const std::regex& field : {std::regex(R"("lost":true)"), std::regex(R"("duplicated":true)"),
                                 std::regex(R"("reordered":true)"), std::regex(R"("corrupted_bit":\d)")}) {
    EXPECT_TRUE(std::any_of(first.begin(), first.end(),
                            [&](const std::string& line) { return std::regex_search(line, field); }));
  }
  EXPECT_LT(same, first.size() / 2);
}

}  // namespace
}  // namespace engine_test
