/*
 * Checks the engine's long-run statistics and its counters. Percentage loss should drop about
 * Value/Resolution of a million draws, while duplication, corruption and reordering should select
 * about Value/(Resolution-1). Latency impact should delay Impact/99 of frames, released counters
 * should include duplicated copies, and the effect ring should keep only its newest samples,
 * newest first. Decision tests call the decide functions directly, under engine.RateLock and with
 * settings copied after Apply(); the latency and counter tests push frames through the fixture
 * instead.
 */
#include <cmath>

#include "tests/engine/EngineFixture.h"

namespace engine_test {
namespace {

// For the smallest expected count, 1000000*40/4293 ≈ 9317, the standard deviation is near 97, so
// the 3% tolerance (about 280) is roughly three deviations.
constexpr int kDraws = 1000000;

// The long-run shares of the percentage impairments, over many decisions with a fixed seed.
class ShareTest : public EngineTest {
 protected:
  // Every decision sees the same outgoing 100-byte packet.
  ShareTest() : packet(Packet(PACKET_FLAG_ON_SEND, 100)) {}

  // The reordering decision takes a frame reference, so the fixture adapter is paired with the
  // packet.
  engine::TFrameRef Frame() { return {adapter, &packet}; }

  driverapi::PacketBuffer packet;
};

TEST_F(ShareTest, PercentageLossLosesLossValueOverResolutionWhateverTheBurstBounds) {
  struct Case {
    int Resolution, Value, From, To;
  };
  // The burst bounds run from single frames up to 10..30, yet the expected share stays
  // Value/Resolution; for example, 429/4294 of a million is about 99907 lost.
  for (const Case& k : {Case{1000, 100, 1, 1}, Case{1000, 100, 2, 2}, Case{1000, 100, 1, 5},
                        Case{1000, 100, 3, 10}, Case{1000, 500, 10, 30}, Case{4294, 429, 3, 10},
                        Case{100, 5, 1, 5}}) {
    SCOPED_TRACE(testing::Message() << k.Value << "/" << k.Resolution << ", bursts " << k.From << ".." << k.To);
    settings.LossResolution = k.Resolution;
    settings.Loss.Enabled = true;
    settings.Loss.Type = config::kAmountPercentage;
    settings.Loss.Impact = k.Value;
    settings.Loss.BurstLo = k.From;
    settings.Loss.BurstHi = k.To;
    Apply();
    int lost = 0;
    {
      // The lock is held for the whole loop, which updates engine.Counters; the OutDropped check
      // below compares those counters with lost.
      const engine::TFrameSettings frameSettings = engine::CopyFrameSettings(engine);
      platform::ScopedLock rate(engine.RateLock);
      for (int i = 0; i < kDraws; ++i) lost += engine::DecideLoss(frameSettings, engine.Counters, engine.Random, packet) ? 1 : 0;
    }
    const double expected = double(kDraws) * k.Value / k.Resolution;
    EXPECT_NEAR(lost, expected, 0.03 * expected);
    EXPECT_EQ(Counters().OutDropped, static_cast<std::uint64_t>(lost));
    {
      // Counters are zeroed between cases so that the next case's OutDropped counts only its own
      // draws.
      platform::ScopedLock rate(engine.RateLock);
      engine.Counters = {};
    }
  }
}

TEST_F(ShareTest, PercentageDecisionsSelectValueOverResolutionLessOne) {
  enum Kind { kDuplication, kCorruption, kReordering };
  struct Case {
    Kind Which;
    int Value, Resolution;
  };
  for (const Case& k : {Case{kDuplication, 300, 1000}, Case{kDuplication, 7, 100}, Case{kCorruption, 10, 1000},
                        Case{kCorruption, 600, 1000}, Case{kReordering, 500, 1000}, Case{kReordering, 40, 4294}}) {
    SCOPED_TRACE(testing::Message() << "kind " << k.Which << ", " << k.Value << "/" << k.Resolution);
    // Settings are reset each case so that exactly one kind is enabled and no field from an
    // earlier case carries over.
    settings = config::TEmulationSettings{};
    settings.DuplicationResolution = k.Resolution;
    settings.ReorderingResolution = k.Resolution;
    settings.Duplication.Enabled = k.Which == kDuplication;
    settings.Duplication.Impact = k.Value;
    settings.Corruption.Enabled = k.Which == kCorruption;
    settings.Corruption.Impact = k.Value;
    settings.Reordering.Enabled = k.Which == kReordering;
    settings.Reordering.Impact = k.Value;
    Apply();
    int selected = 0;
    {
      const engine::TFrameSettings frameSettings = engine::CopyFrameSettings(engine);
      platform::ScopedLock rate(engine.RateLock);
      for (int i = 0; i < kDraws; ++i) {
        switch (k.Which) {
          case kDuplication:
            selected += engine::DecideDuplication(frameSettings, engine.Counters, engine.Random, packet) ? 1 : 0;
            break;
          case kCorruption:
            selected += engine::DecideCorruption(frameSettings, engine.Counters, engine.Random, packet) ? 1 : 0;
            break;
          case kReordering:
            if (engine::DecideReordering(engine, frameSettings, Frame(), engine::TForwardRoute::ByDirection)) {
              ++selected;
              // Clearing the outgoing reorder queue after each selection starts every draw from an
              // empty queue.
              engine.ReorderQueueOut->Clear();
            }
            break;
        }
      }
    }
    // For example, 7/99 of a million gives about 70707 expected selections, with a tolerance of
    // about 2121.
    const double expected = double(kDraws) * k.Value / (k.Resolution - 1);
    EXPECT_NEAR(selected, expected, 0.03 * expected);
  }
}

TEST_F(EngineTest, LatencyImpactIsTheShareOfFramesDelayedOutOf99) {
  struct Case {
    int Impact;
    double Share;
    double Tolerance;  // relative
  };
  driver.SetRecordFrames(false);
  const int frames = 99000;
  // An impact of 50 delays about half the frames, while 99 and 100 both delay every frame, which
  // is checked with zero tolerance.
  for (const Case& k : {Case{50, 50.0 / 99, 0.02}, Case{99, 1, 0}, Case{100, 1, 0}}) {
    SCOPED_TRACE(k.Impact);
    settings.Latency.Enabled = true;
    settings.Latency.Kind = config::kLatencyFixed;
    settings.Latency.DelayFrom = 0;  // due at once, so the queue can be emptied as it goes
    settings.Latency.Impact = k.Impact;
    Apply();
    {
      platform::ScopedLock rate(engine.RateLock);
      engine.Counters = {};
    }
    for (int i = 0; i < frames; ++i) {
      Push(Packet(i % 2 ? PACKET_FLAG_ON_SEND : PACKET_FLAG_ON_RECEIVE, 60));
      // Releasing every 500 pushes drains the latency queue as it goes; the release after the loop
      // empties the rest before the counters are read.
      if (i % 500 == 499) engine::ReleaseLatencyQueue(engine);
    }
    engine::ReleaseLatencyQueue(engine);
    const auto c = Counters();
    const double expected = frames * k.Share;
    EXPECT_NEAR(double(c.InDelayed + c.OutDelayed), expected, k.Tolerance * expected);
    // Every pushed frame counts as processed whatever the impact.
    EXPECT_EQ(c.InProcessed + c.OutProcessed, static_cast<std::uint64_t>(frames));
  }
}

// --- Counters ---------------------------------------------------------------------------------

TEST_F(EngineTest, ReleasedCountersIncludeCopiesAndSecondBytesFollowThem) {
  settings.Duplication.Enabled = true;
  settings.Duplication.Type = config::kAmountFixedNumber;
  settings.Duplication.Impact = 2;
  Apply();
  for (int i = 0; i < 10; ++i) Push(Packet(PACKET_FLAG_ON_SEND, 100));
  for (int i = 0; i < 4; ++i) Push(Packet(PACKET_FLAG_ON_RECEIVE, 50));
  const auto c = Counters();
  EXPECT_EQ(c.OutProcessed, 10u);
  // Fixed number 2 duplicates every second frame: 10 outgoing frames give 5 copies and 15
  // released, for 1500 bytes; 4 incoming frames give 2 copies and 6 released, for 300 bytes.
  EXPECT_EQ(c.OutDuplicated, 5u);
  EXPECT_EQ(c.OutReleasedPackets, 15u);
  EXPECT_EQ(c.OutReleasedBytes, 1500u);
  EXPECT_EQ(c.InProcessed, 4u);
  EXPECT_EQ(c.InDuplicated, 2u);
  EXPECT_EQ(c.InReleasedPackets, 6u);
  EXPECT_EQ(c.InReleasedBytes, 300u);
  // exchange(0) reads the per-second totals and clears them in the same step.
  EXPECT_EQ(engine.SecondBytesOut.exchange(0), 1500u);
  EXPECT_EQ(engine.SecondBytesIn.exchange(0), 300u);
  // Effects hold one sample per pushed frame, 14 in all, with no samples for copies.
  EXPECT_EQ(engine.Effects.Count(), 14);
  const SentFrames sent = TakeSent();
  EXPECT_EQ(sent.Out.size(), 15u);
  EXPECT_EQ(sent.In.size(), 6u);
}

// --- The effect ring --------------------------------------------------------------------------

TEST(EffectRingTest, KeepsTheNewest4096SamplesNewestFirst) {
  engine::TEffectRing ring;
  engine::TEffectRing::Snapshot samples;
  for (std::uint32_t i = 1; i <= 3; ++i) ring.PushEffect(i);
  ASSERT_EQ(ring.TakeSnapshot(samples), 3);
  EXPECT_EQ(samples[0], 3u);
  EXPECT_EQ(samples[2], 1u);
  // Snapshot slots beyond the returned count read as zero.
  EXPECT_EQ(samples[3], 0u);

  for (std::uint32_t i = 4; i <= 5000; ++i) ring.PushEffect(i);
  // After 5000 pushes only kCapacity samples remain, so sample i holds 5000 - i.
  ASSERT_EQ(ring.TakeSnapshot(samples), engine::TEffectRing::kCapacity);
  for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], 5000u - i) << i;

  // Reset leaves no samples, and the next snapshot's slots read as zero.
  ring.Reset();
  EXPECT_EQ(ring.TakeSnapshot(samples), 0);
  EXPECT_EQ(samples[0], 0u);
  ring.PushEffect(42);
  ASSERT_EQ(ring.TakeSnapshot(samples), 1);
  EXPECT_EQ(samples[0], 42u);
  EXPECT_EQ(samples[1], 0u);
}

}  // namespace
}  // namespace engine_test
