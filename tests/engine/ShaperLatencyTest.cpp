/*
 * Tests the engine's rate shaper and latency queue by calling their steps directly. Credit
 * refills, shaper-queue drains and latency releases are driven by the test on a clock it advances
 * itself, so every due time and credit value is exact. The shaper tests cover per-direction rates,
 * the credit cap, the queue bound, order within a direction, and the effect of switching rates.
 * The latency tests cover fixed, random and correlated delays, release from the head of the queue,
 * and the effect-ring samples. The capture-time tests cover how a daemon's capture stamp and the
 * driver's measured send lag move a frame's due time and set the release stamp it carries.
 */
#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <thread>

#include "engine/TimedThreads.h"
#include "tests/engine/EngineFixture.h"
#include "wire/CaptureStamp.h"

namespace engine_test {
namespace {

// Size of a full frame; the credit caps checked below never fall under it, so even the slowest
// rate can eventually pass one.
constexpr std::size_t kFullFrame = 1514;
// Refill period used by RunSeconds: an 1800-byte-per-second rate gives 18 bytes per tick.
constexpr int kPeriodMs = 10;
// Built-in rates: 1800 and 16000 bytes per second.
constexpr const char* kModem = "14.4 Kbps (modem)";
constexpr const char* kIsdn = "128 Kbps (dual channel ISDN)";

class ShaperTest : public EngineTest {
 protected:
  ShaperTest() {
    // Rates read as bits per second, with in:out when there is a colon: 30000:60000 becomes 3750
    // and 7500 bytes per second, and Unlimited:14400 leaves the incoming side unlimited with 1800
    // bytes per second outgoing.
    rates.Add(config::TShapingRate("Split", "30000:60000"));
    rates.Add(config::TShapingRate("OutOnly", "Unlimited:14400"));
    rates.Add(config::TShapingRate("Just below a frame", "12104"));  // 1513 bytes per second
    rates.Add(config::TShapingRate("One frame", "12112"));           // 1514 bytes per second
    rates.Add(config::TShapingRate("Slowest", "1200"));
    rates.Sort();
  }

  // Simulated seconds as THelper's timer and TDequeuer would make them: a refill every 10 ms, each
  // followed by a drain of the shaper queues.
  void RunSeconds(int seconds) {
    // One second is 100 ticks, and a drain follows each refill at once, so a frame leaves at the
    // first tick whose credit covers it.
    for (int tick = 0; tick < seconds * 1000 / kPeriodMs; ++tick) {
      engine::RefillCredit(engine, kPeriodMs);
      engine::DrainShaperQueues(engine);
    }
  }

  // The counters are shared with the shaper under RateLock, so the helpers take that lock both to
  // set credit and to read queue lengths.
  void SetCredit(double in, double out) {
    platform::ScopedLock rate(engine.RateLock);
    engine.Counters.InCredit = in;
    engine.Counters.OutCredit = out;
  }

  int Queued(bool outgoing) {
    platform::ScopedLock rate(engine.RateLock);
    return (outgoing ? engine.ShaperQueueOut : engine.ShaperQueueIn)->Count();
  }
};

TEST_F(ShaperTest, EachDirectionPassesItsOwnRate) {
  struct Case {
    const char* Rate;
    std::int32_t InBytesPerSecond, OutBytesPerSecond;  // 0 = unlimited
  };
  // Expected counts are rate × seconds / 1514: about 118.9 frames for the modem, 247.7 in and
  // 495.4 out for Split, and all 600 offered on an unlimited side; the slack of 2 covers the
  // partial frame at each end.
  const int seconds = 100;
  const int offered = 600;  // per direction, more than any of the rates lets through
  for (const Case& k : {Case{kModem, 1800, 1800}, Case{"Split", 3750, 7500}, Case{"OutOnly", 0, 1800}}) {
    SCOPED_TRACE(k.Rate);
    // A bound of 10000 holds all 600 frames per direction, so nothing is dropped and every
    // unreleased frame is still waiting.
    RecreateQueues(10000);
    {
      platform::ScopedLock rate(engine.RateLock);
      engine.Counters = {};  // as at Start: no credit
    }
    SetRate(k.Rate);
    Apply();
    for (int i = 0; i < offered; ++i) {
      Push(Packet(PACKET_FLAG_ON_SEND, kFullFrame));
      Push(Packet(PACKET_FLAG_ON_RECEIVE, kFullFrame));
    }
    RunSeconds(seconds);
    const auto c = Counters();
    const auto expected = [&](std::int32_t rate) {
      return rate == 0 ? double(offered) : double(rate) * seconds / double(kFullFrame);
    };
    EXPECT_NEAR(double(c.InReleasedPackets), expected(k.InBytesPerSecond), 2.0);
    EXPECT_NEAR(double(c.OutReleasedPackets), expected(k.OutBytesPerSecond), 2.0);
    EXPECT_EQ(c.InDropped + c.OutDropped, 0u);
    EXPECT_GE(c.InCredit, 0);
    EXPECT_GE(c.OutCredit, 0);
    // What reached the driver matches the released counters in each direction.
    const SentFrames sent = TakeSent();
    EXPECT_EQ(sent.In.size(), c.InReleasedPackets);
    EXPECT_EQ(sent.Out.size(), c.OutReleasedPackets);
  }
}

TEST_F(ShaperTest, ApplyStoresBytesPerSecond) {
  SetRate("Split");
  Apply();
  const auto c = Counters();
  EXPECT_EQ(c.RateIn, 3750);
  EXPECT_EQ(c.RateOut, 7500);
}

TEST_F(ShaperTest, FramesBeyondTheMaximumQueueSizeAreDroppedAndCounted) {
  // With room for 10 per direction, 15 outgoing frames lose 5 and 12 incoming frames lose 2; none
  // leave at once, because the shaper starts without credit.
  RecreateQueues(10);
  SetRate(kModem);
  Apply();
  for (int i = 0; i < 15; ++i) Push(Packet(PACKET_FLAG_ON_SEND, kFullFrame, static_cast<std::uint8_t>(i)));
  for (int i = 0; i < 12; ++i) Push(Packet(PACKET_FLAG_ON_RECEIVE, kFullFrame, static_cast<std::uint8_t>(i)));
  auto c = Counters();
  EXPECT_EQ(c.OutDropped, 5u);
  EXPECT_EQ(c.InDropped, 2u);
  EXPECT_EQ(Queued(true), 10);
  EXPECT_EQ(Queued(false), 10);
  SentFrames sent = TakeSent();
  EXPECT_TRUE(sent.Out.empty());
  EXPECT_TRUE(sent.In.empty());

  // The frames that did fit leave first, in order, as credit allows.
  RunSeconds(1);
  // Over 100 ticks of 18 bytes, credit first covers 1514 at tick 85 (1530), and the 16 bytes left
  // grow only to 286 by the end of the second, so only frame 0 leaves each way.
  sent = TakeSent();
  EXPECT_EQ(Ids(sent.Out), std::vector<int>{0});
  EXPECT_EQ(Ids(sent.In), std::vector<int>{0});
  c = Counters();
  EXPECT_EQ(c.OutDropped, 5u);
  EXPECT_EQ(c.InDropped, 2u);
}

TEST_F(ShaperTest, FirstFrameAfterStartWaitsForCredit) {
  SetRate(kModem);  // 18 bytes per 10 ms tick
  Apply();
  Push(Packet(PACKET_FLAG_ON_SEND, 100, 1));
  EXPECT_EQ(Queued(true), 1);
  for (int tick = 0; tick < 5; ++tick) {
    engine::RefillCredit(engine, kPeriodMs);
    engine::DrainShaperQueues(engine);
  }
  EXPECT_TRUE(TakeSent().Out.empty());  // 90 bytes of credit do not cover 100
  // The sixth tick brings the credit to 108, the frame leaves, and 8 bytes remain.
  engine::RefillCredit(engine, kPeriodMs);
  engine::DrainShaperQueues(engine);
  EXPECT_EQ(Ids(TakeSent().Out), std::vector<int>{1});
  EXPECT_NEAR(Counters().OutCredit, 8.0, 1e-9);
}

TEST_F(ShaperTest, FrameBehindQueuedFramesQueuesEvenWithEnoughCredit) {
  SetRate(kModem);
  Apply();
  Push(Packet(PACKET_FLAG_ON_SEND, kFullFrame, 1));
  SetCredit(0, 1000);  // enough for the small frame, not for the queued one
  // The credit covers the 100-byte frame, but it must not overtake the full frame queued ahead of
  // it: order within a direction is kept.
  Push(Packet(PACKET_FLAG_ON_SEND, 100, 2));
  EXPECT_EQ(Queued(true), 2);
  EXPECT_TRUE(TakeSent().Out.empty());
}

TEST_F(ShaperTest, RefillAddsRateTimesPeriodAndCapsTheCredit) {
  struct Case {
    const char* Rate;
    int PeriodMs;
    double Increment, Cap;
  };
  // The increment is bytes per second × period: 16000 × 0.016 = 256, 1513 × 0.01 = 15.13, and
  // Slowest's 1200 bits are 150 bytes, giving 1.5. The cap is one second of rate, but never less
  // than 1514, so a rate below one frame per second still builds enough credit for one frame.
  for (const Case& k : {Case{kIsdn, 10, 160, 16000}, Case{kIsdn, 16, 256, 16000},
                        Case{kModem, 10, 18, 1800}, Case{"One frame", 10, 15.14, 1514},
                        Case{"Just below a frame", 10, 15.13, 1514}, Case{"Slowest", 10, 1.5, 1514}}) {
    SCOPED_TRACE(testing::Message() << k.Rate << " every " << k.PeriodMs << " ms");
    SetRate(k.Rate);
    Apply();
    SetCredit(0, 0);
    engine::RefillCredit(engine, k.PeriodMs);
    EXPECT_NEAR(Counters().OutCredit, k.Increment, 1e-9);
    EXPECT_NEAR(Counters().InCredit, k.Increment, 1e-9);
    // 2000 ticks reach every cap, the slowest needing about 1010 ticks of 1.5 bytes; the credit
    // must land exactly on the cap and never pass it.
    for (int tick = 0; tick < 2000; ++tick) {
      engine::RefillCredit(engine, k.PeriodMs);
      const auto c = Counters();
      ASSERT_LE(c.OutCredit, k.Cap);
      ASSERT_LE(c.InCredit, k.Cap);
    }
    EXPECT_EQ(Counters().OutCredit, k.Cap);
    EXPECT_EQ(Counters().InCredit, k.Cap);
  }
}

TEST_F(ShaperTest, CreditAboveANewLowerCapIsCutAtTheNextTickAndUnlimitedKeepsItsCredit) {
  SetRate(kIsdn);
  Apply();
  // 200 ticks of 160 bytes would make 32000, so both directions sit at the 16000 cap.
  for (int tick = 0; tick < 200; ++tick) engine::RefillCredit(engine, kPeriodMs);
  EXPECT_EQ(Counters().OutCredit, 16000);
  SetRate("OutOnly");
  Apply(engine::ssRate);
  // Apply of the rate part alone leaves the credit as it was; the cut to OutOnly's 1800 cap comes
  // with this refill.
  engine::RefillCredit(engine, kPeriodMs);
  EXPECT_EQ(Counters().OutCredit, 1800);
  EXPECT_EQ(Counters().InCredit, 16000);  // the unlimited direction keeps what it had
}

TEST_F(ShaperTest, CreditIsUsedAtScheduleWithLatencyAndAtEachReleaseWithout) {
  struct Case {
    const char* Name;
    bool Latency, LoseAll, DuplicateAll;
    double Used;  // by one 100-byte frame
  };
  // With latency, credit is taken once, when the frame enters the latency queue, so later loss or
  // duplication does not change it. Without latency, it is taken at each release: a frame that is
  // always lost takes none, and a duplicated one takes twice 100.
  for (const Case& k : {Case{"plain", false, false, false, 100}, Case{"lost", false, true, false, 0},
                        Case{"duplicated", false, false, true, 200}, Case{"latency, lost", true, true, false, 100},
                        Case{"latency, duplicated", true, false, true, 100}}) {
    SCOPED_TRACE(k.Name);
    // The settings are reset in each case, so only the impairments the case names are on.
    settings = config::TEmulationSettings{};
    SetRate(kModem);
    settings.Latency.Enabled = k.Latency;
    settings.Latency.Kind = config::kLatencyFixed;
    settings.Latency.DelayFrom = 50;
    settings.Loss.Enabled = k.LoseAll;
    settings.Loss.Type = config::kAmountFixedNumber;
    settings.Loss.Impact = 1;
    settings.Duplication.Enabled = k.DuplicateAll;
    settings.Duplication.Type = config::kAmountFixedNumber;
    settings.Duplication.Impact = 1;
    Apply();
    SetCredit(0, 1000);
    Push(Packet(PACKET_FLAG_ON_SEND, 100));
    if (k.Latency) {
      EXPECT_EQ(Counters().OutCredit, 900);  // taken on the way into the latency queue
    }
    // The 50 ms fixed delay is over, so this release sends a frame that latency held.
    clock.Advance(50ms);
    engine::ReleaseLatencyQueue(engine);
    EXPECT_EQ(Counters().OutCredit, 1000 - k.Used);
  }
}

TEST_F(ShaperTest, SwitchToUnlimitedFlushesQueuedFramesPastLatencyAndImpairments) {
  SetRate(kModem);
  Apply();
  for (int i = 1; i <= 3; ++i) Push(Packet(PACKET_FLAG_ON_SEND, 100, static_cast<std::uint8_t>(i)));
  for (int i = 11; i <= 12; ++i) Push(Packet(PACKET_FLAG_ON_RECEIVE, 100, static_cast<std::uint8_t>(i)));
  // Modem credit starts at zero, so three outgoing and two incoming 100-byte frames wait in the
  // shaper queues.
  EXPECT_EQ(Queued(true), 3);

  // Loss of every frame and a fixed 200 ms delay are switched on in the same Apply as the
  // unlimited rate.
  settings.Loss.Enabled = true;
  settings.Loss.Type = config::kAmountFixedNumber;
  settings.Loss.Impact = 1;
  settings.Latency.Enabled = true;
  settings.Latency.Kind = config::kLatencyFixed;
  settings.Latency.Impact = 100;
  settings.Latency.DelayFrom = 200;
  SetRate("Unlimited");
  Apply();
  // The first outgoing frame after the switch empties the outgoing shaper queue straight to the
  // driver. Frames 1 to 3 are released without being delayed, lost or counted as processed, while
  // frame 4 enters the latency queue.
  Push(Packet(PACKET_FLAG_ON_SEND, 100, 4));
  SentFrames sent = TakeSent();
  EXPECT_EQ(Ids(sent.Out), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(sent.In.empty());  // the other direction's queue waits for a frame of its own
  EXPECT_EQ(Queued(false), 2);
  auto c = Counters();
  EXPECT_EQ(c.OutProcessed, 0u);
  EXPECT_EQ(c.OutReleasedPackets, 3u);
  EXPECT_EQ(c.OutDelayed, 1u);  // only the new frame

  // The new frame itself took the normal way: delayed, then lost.
  clock.Advance(200ms);
  engine::ReleaseLatencyQueue(engine);
  c = Counters();
  EXPECT_EQ(c.OutProcessed, 1u);
  EXPECT_EQ(c.OutDropped, 1u);

  // An incoming frame does the same for the incoming queue: 11 and 12 leave at once, while 13 is
  // held by latency and so is not among the sent frames.
  Push(Packet(PACKET_FLAG_ON_RECEIVE, 100, 13));
  sent = TakeSent();
  EXPECT_EQ(Ids(sent.In), (std::vector<int>{11, 12}));
  EXPECT_EQ(Queued(false), 0);
}

// --- Latency ----------------------------------------------------------------------------------

class LatencyTest : public EngineTest {
 protected:
  // Sets every latency field and applies only the latency part; frames pushed afterwards get the
  // new delay, while queued frames keep theirs.
  void Latency(int kind, int from, int to = 0, int impact = 100, int correlation = 0) {
    settings.Latency.Enabled = true;
    settings.Latency.Kind = kind;
    settings.Latency.DelayFrom = from;
    settings.Latency.DelayTo = to;
    settings.Latency.Impact = impact;
    settings.Latency.Correlation = correlation;
    Apply(engine::ssLatency);
  }
  // Sends every due frame from the head and returns the due time of the new head, or nullopt once
  // the queue is empty.
  std::optional<platform::Clock::Monotonic::time_point> Release() { return engine::ReleaseLatencyQueue(engine); }
};

TEST_F(LatencyTest, FixedDelayHoldsEveryFrameUntilDueThenReleasesInOrder) {
  Apply();
  Latency(config::kLatencyFixed, 200);
  const auto start = clock.Now();
  for (int i = 1; i <= 3; ++i) {
    Push(Packet(PACKET_FLAG_ON_SEND, 60, static_cast<std::uint8_t>(i)));
    Push(Packet(PACKET_FLAG_ON_RECEIVE, 60, static_cast<std::uint8_t>(10 + i)));
  }
  // Both directions share one queue, and all six frames were pushed at the same instant, so the
  // head's due time of 200 ms answers for all of them.
  EXPECT_EQ(Release(), start + 200ms);
  clock.Advance(199ms);
  EXPECT_EQ(Release(), start + 200ms);
  SentFrames sent = TakeSent();
  EXPECT_TRUE(sent.Out.empty());
  EXPECT_TRUE(sent.In.empty());
  // Processed counts frames at release, so it is still zero while they wait.
  EXPECT_EQ(Counters().OutProcessed, 0u);

  clock.Advance(1ms);
  EXPECT_EQ(Release(), std::nullopt);
  sent = TakeSent();
  EXPECT_EQ(Ids(sent.Out), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Ids(sent.In), (std::vector<int>{11, 12, 13}));
  const auto c = Counters();
  EXPECT_EQ(c.OutDelayed, 3u);
  EXPECT_EQ(c.InDelayed, 3u);
}

// The latency thread waits out a due time that is near on the processor. Nothing may leave
// before its time for that, and a due time that does not come in real time (this test's clock
// stands still) must not hold the thread: it takes the frame once the clock gets there.
TEST_F(LatencyTest, TheThreadNeverReleasesANearDueFrameEarlyAndTakesItOnceDue) {
  Apply();
  Latency(config::kLatencyFixed, 10);
  Push(Packet(PACKET_FLAG_ON_SEND, 60, 1));
  // The frame is now 40 us from due, and the simulated clock does not move while the thread runs.
  clock.Advance(10ms - 40us);
  engine::TLatencySimulationThread thread(engine);
  thread.Start();
  // Five wake-ups 10 ms apart in real time: none may release the frame, and the thread must still
  // take the wake that comes after the clock reaches the due time.
  for (int i = 0; i < 5; ++i) {
    engine.LatencyWake.Set();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(driver.SentToAdapter().empty());
  clock.Advance(40us);
  engine.LatencyWake.Set();
  EXPECT_TRUE(driver.WaitForSent(1, 0, 10s));
  thread.Stop();
  EXPECT_EQ(Ids(TakeSent().Out), std::vector<int>{1});
}

TEST_F(LatencyTest, ReleaseAnswersWhenTheNewHeadFallsDue) {
  Apply();
  Latency(config::kLatencyFixed, 200);
  const auto start = clock.Now();
  EXPECT_EQ(Release(), std::nullopt);
  Push(Packet(PACKET_FLAG_ON_SEND, 60, 1));
  clock.Advance(50ms);
  Push(Packet(PACKET_FLAG_ON_SEND, 60, 2));
  clock.Advance(150ms);
  // Frame 1, pushed at 0, leaves at 200 ms; frame 2, pushed at 50 ms, becomes the head, due at 250
  // ms.
  EXPECT_EQ(Release(), start + 250ms);
  EXPECT_EQ(Ids(TakeSent().Out), std::vector<int>{1});
  clock.Advance(50ms);
  EXPECT_EQ(Release(), std::nullopt);
  EXPECT_EQ(Ids(TakeSent().Out), std::vector<int>{2});
}

TEST_F(LatencyTest, ShortDelayBehindALongOneLeavesRightAfterIt) {
  Apply();
  Latency(config::kLatencyFixed, 900);
  const auto start = clock.Now();
  Push(Packet(PACKET_FLAG_ON_SEND, 60, 1));
  Latency(config::kLatencyFixed, 10);
  Push(Packet(PACKET_FLAG_ON_RECEIVE, 60, 2));
  clock.Advance(10ms);
  // The second frame is due, but only the head is ever compared.
  EXPECT_EQ(Release(), start + 900ms);
  SentFrames sent = TakeSent();
  EXPECT_TRUE(sent.Out.empty());
  EXPECT_TRUE(sent.In.empty());
  clock.Advance(890ms);
  EXPECT_EQ(Release(), std::nullopt);
  sent = TakeSent();
  EXPECT_EQ(Ids(sent.Out), std::vector<int>{1});
  EXPECT_EQ(Ids(sent.In), std::vector<int>{2});
  // Effect samples come newest first, and their upper 16 bits carry the delay in ms that each
  // frame was given.
  engine::TEffectRing::Snapshot samples;
  ASSERT_EQ(engine.Effects.TakeSnapshot(samples), 2);
  EXPECT_EQ(samples[1] >> 16, 900u);  // older
  EXPECT_EQ(samples[0] >> 16, 10u);
}

TEST_F(LatencyTest, SwitchedOffWhileFramesWaitTheyStillLeaveAtTheirDueTime) {
  Apply();
  Latency(config::kLatencyFixed, 200);
  Push(Packet(PACKET_FLAG_ON_SEND, 60, 1));
  settings.Latency.Enabled = false;
  Apply(engine::ssLatency);
  // Frame 2 passes at once while frame 1 still waits out its 200 ms: switching latency off does
  // not empty the queue.
  Push(Packet(PACKET_FLAG_ON_SEND, 60, 2));
  EXPECT_EQ(Ids(TakeSent().Out), std::vector<int>{2});
  clock.Advance(199ms);
  Release();
  EXPECT_TRUE(TakeSent().Out.empty());
  clock.Advance(1ms);
  EXPECT_EQ(Release(), std::nullopt);
  EXPECT_EQ(Ids(TakeSent().Out), std::vector<int>{1});
}

TEST_F(LatencyTest, RandomDelaysStayInBoundsAndFramesLeaveInArrivalOrderBehindTheHead) {
  Apply();
  Latency(config::kLatencyRandom, 1000, 0);  // bounds entered the wrong way round
  // All frames are pushed at time 0, so each frame's due time in ms equals its drawn delay.
  const int frames = 40;
  for (int i = 0; i < frames; ++i) Push(Packet(PACKET_FLAG_ON_SEND, 60, static_cast<std::uint8_t>(i)));
  // Released count after each millisecond.
  std::vector<std::uint64_t> released;
  // Release runs before each 1 ms step, so released[ms] is the count of frames that have left at
  // time ms.
  for (int ms = 0; ms <= 1000; ++ms) {
    Release();
    released.push_back(Counters().OutProcessed);
    clock.Advance(1ms);
  }
  const SentFrames sent = TakeSent();
  std::vector<int> order;
  for (int i = 0; i < frames; ++i) order.push_back(i);
  EXPECT_EQ(Ids(sent.Out), order);

  engine::TEffectRing::Snapshot samples;
  ASSERT_EQ(engine.Effects.TakeSnapshot(samples), frames);
  std::vector<std::uint32_t> delays;  // in arrival order
  // The snapshot is newest first, so reading it backwards gives arrival order.
  for (int i = frames - 1; i >= 0; --i) delays.push_back(samples[static_cast<std::size_t>(i)] >> 16);
  // The delays stay under 1000 although the bounds were swapped, and more than 30 distinct values
  // among 40 frames show that the draws vary.
  for (std::uint32_t d : delays) EXPECT_LT(d, 1000u);
  EXPECT_GT(std::set<std::uint32_t>(delays.begin(), delays.end()).size(), 30u);
  // At each millisecond exactly the frames before the first one not yet due have left.
  for (std::size_t ms = 0; ms < released.size(); ++ms) {
    // A frame leaves only once it and every frame ahead of it are due; with delays 300 then 10,
    // the second frame waits until 300 ms.
    std::uint64_t due = 0;
    while (due < delays.size() && delays[due] <= ms) ++due;
    ASSERT_EQ(released[ms], due) << "at " << ms << " ms";
  }
}

TEST_F(LatencyTest, CorrelatedDelayRoundsHalvesToEven) {
  Apply();
  struct Step {
    int Drawn;     // both bounds, so the draw is this value
    int Expected;  // 0.5 x previous + 0.5 x drawn, halves to even
  };
  // Equal bounds fix each draw, so the blend can be checked: 101 and 100 give 100.5, which rounds
  // to 100; 100 and 103 give 101.5, which rounds to 102; 102 and 120 give 111; 111 and 0 give
  // 55.5, which rounds to 56.
  Latency(config::kLatencyRandom, 101, 101, 100, 50);
  Push(Packet(PACKET_FLAG_ON_SEND, 60));
  EXPECT_EQ(Counters().PreviousDelay, 101);  // no previous delay yet: the draw as it is
  for (const Step& step : {Step{100, 100}, Step{103, 102}, Step{120, 111}, Step{0, 56}}) {
    Latency(config::kLatencyRandom, step.Drawn, step.Drawn, 100, 50);
    Push(Packet(PACKET_FLAG_ON_SEND, 60));
    EXPECT_EQ(Counters().PreviousDelay, step.Expected) << step.Drawn;
  }
}

// --- Capture time ---------------------------------------------------------------------------

class CaptureTimeTest : public LatencyTest {
 protected:
  // Moving the clock 100 s ahead keeps stamps up to 1.5 s in the past positive as nanoseconds
  // since the clock's epoch.
  CaptureTimeTest() { clock.Advance(100s); }

  // A frame the daemon stamped `ago` before the clock's now.
  driverapi::PacketBuffer Captured(std::uint8_t fill, std::chrono::nanoseconds ago) {
    driverapi::PacketBuffer packet = Packet(PACKET_FLAG_ON_SEND, 60, fill);
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch());
    // The stamp is now minus ago in nanoseconds, so a negative ago puts it in the future.
    wire::StoreCaptureStamp(packet, static_cast<std::uint64_t>((now - ago).count()));
    return packet;
  }
};

TEST_F(CaptureTimeTest, DelayCountsFromTheDaemonsCapture) {
  // The capture stamp is used only while the clock shares the daemon's capture clock.
  clock.SetSharesCaptureClock(true);
  Apply();
  Latency(config::kLatencyFixed, 10);
  const auto reached = clock.Now();
  Push(Captured(1, 3ms));
  // The frame was captured 3 ms before the engine took it, so a 10 ms delay falls due 7 ms after
  // arrival.
  EXPECT_EQ(Release(), reached + 7ms);
  clock.Advance(6ms);
  EXPECT_EQ(Release(), reached + 7ms);
  EXPECT_TRUE(TakeSent().Out.empty());
  clock.Advance(1ms);
  EXPECT_EQ(Release(), std::nullopt);
  EXPECT_EQ(Ids(TakeSent().Out), std::vector<int>{1});
}

TEST_F(CaptureTimeTest, StampsMeanNothingOnAnotherClock) {
  Apply();
  Latency(config::kLatencyFixed, 10);
  const auto reached = clock.Now();
  Push(Captured(1, 3ms));
  EXPECT_EQ(Release(), reached + 10ms);
}

TEST_F(CaptureTimeTest, StampsFromTheFutureOrOverASecondOldAreIgnored) {
  clock.SetSharesCaptureClock(true);
  Apply();
  Latency(config::kLatencyFixed, 10);
  const auto reached = clock.Now();
  Push(Captured(1, -2ms));
  // A stamp 2 ms in the future is ignored, so the delay counts from arrival.
  EXPECT_EQ(Release(), reached + 10ms);
  clock.Advance(10ms);
  EXPECT_EQ(Release(), std::nullopt);
  EXPECT_EQ(Ids(TakeSent().Out), std::vector<int>{1});
  const auto later = clock.Now();
  Push(Captured(2, 1500ms));
  // A stamp 1500 ms old is ignored in the same way.
  EXPECT_EQ(Release(), later + 10ms);
}

// The release stamp a frame the engine handed back carries, read as the driver would at `now`.
template <typename Sent>
std::optional<std::uint64_t> ReleaseStamp(const Sent& sent, std::uint16_t marker,
                                          platform::Clock::Monotonic::time_point now) {
  // Only DriverReserved2 is copied into a blank header, since that is where the stamp is read
  // from; nullopt means there is no stamp under that marker.
  driverapi::PacketBuffer header{};
  std::copy(sent.DriverReserved2.begin(), sent.DriverReserved2.end(), header.DriverReserved2);
  return wire::ReadStamp(header, marker,
                         static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()));
}

std::uint64_t Nanoseconds(platform::Clock::Monotonic::time_point at) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
}

TEST_F(CaptureTimeTest, DelayedFramesLeaveAheadByTheDriversLagAndSayWhenTheyLeft) {
  struct Case {
    const char* Name;
    std::optional<driverapi::SendLags> Lag;
    std::chrono::microseconds Ahead;
  };
  // Each frame comes a second after the last: a quiet one.
  const Case cases[] = {
      {"a driver that measures nothing", std::nullopt, 0us},
      {"nothing measured yet", driverapi::SendLags{}, 0us},
      {"no quiet lag measured yet", driverapi::SendLags{180us, 0us}, 180us},
      {"a quiet lag", driverapi::SendLags{20us, 180us}, 180us},
      {"a lag beyond the most", driverapi::SendLags{20us, 3ms}, 500us},
  };
  // The lags are given as stream lag, then quiet lag. A driver without lags moves nothing and adds
  // no stamp, while a zero SendLags still gets the quiet stamp. A zero quiet lag falls back to the
  // stream lag of 180 us, and a 3 ms lag is held to 500 us.
  clock.SetSharesCaptureClock(true);
  Apply();
  Latency(config::kLatencyFixed, 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    driver.SetSendLag(c.Lag);
    const auto reached = clock.Now();
    const auto due = reached + 7ms - c.Ahead;
    Push(Captured(1, 3ms));
    EXPECT_EQ(Release(), due);
    // Nothing leaves 1 us before due; the next step passes due by 2 us, yet the stamp still gives
    // the due time rather than the later release.
    clock.Advance(due - clock.Now() - 1us);
    EXPECT_EQ(Release(), due);
    EXPECT_TRUE(TakeSent().Out.empty());
    // Handed back late by the thread's wake-up, it says when it was meant to leave.
    clock.Advance(3us);
    EXPECT_EQ(Release(), std::nullopt);
    const auto sent = TakeSent().Out;
    ASSERT_EQ(Ids(sent), std::vector<int>{1});
    if (c.Lag) {
      EXPECT_EQ(ReleaseStamp(sent[0], wire::kQuietReleaseStampMarker, clock.Now()), Nanoseconds(due));
    } else {
      EXPECT_EQ(ReleaseStamp(sent[0], wire::kQuietReleaseStampMarker, clock.Now()), std::nullopt);
    }
    // A frame after a quiet second never carries the stream marker.
    EXPECT_EQ(ReleaseStamp(sent[0], wire::kReleaseStampMarker, clock.Now()), std::nullopt);
    // A second between cases makes each frame follow a quiet spell.
    clock.Advance(1s);
  }
}

TEST_F(CaptureTimeTest, AFrameCloseBehindTheLastIsLedByTheLagOfAStream) {
  clock.SetSharesCaptureClock(true);
  Apply();
  Latency(config::kLatencyFixed, 10);
  driver.SetSendLag(driverapi::SendLags{20us, 180us});
  const auto reached = clock.Now();
  struct Expected {
    std::chrono::microseconds Captured;  // after `reached`
    std::chrono::microseconds Ahead;
    std::uint16_t Marker;
  };
  // The first leaves 180 us ahead, the second (100 us later) would leave 100 us after it: in the
  // stream. Led by the quiet lead, the third would leave 220 us after the second (which left 20 us
  // ahead): after a quiet spell.
  static_assert(wire::kQuietReleaseGap == 200us);
  const Expected frames[] = {
      {0us, 180us, wire::kQuietReleaseStampMarker},
      {100us, 20us, wire::kReleaseStampMarker},
      {480us, 180us, wire::kQuietReleaseStampMarker},
  };
  // The clock moves 480 us first, so all three stamps lie in the past when the frames are pushed
  // together.
  clock.Advance(480us);
  for (std::size_t i = 0; i < std::size(frames); ++i)
    Push(Captured(static_cast<std::uint8_t>(i + 1), 480us - frames[i].Captured));
  for (std::size_t i = 0; i < std::size(frames); ++i) {
    SCOPED_TRACE(i);
    // Due is capture + 10 ms minus the lead: 9820, 10080 and 10300 us after reached.
    const auto due = reached + frames[i].Captured + 10ms - frames[i].Ahead;
    EXPECT_EQ(Release(), due);
    clock.Advance(due - clock.Now());
    Release();
    const auto sent = TakeSent().Out;
    ASSERT_EQ(Ids(sent), std::vector<int>{static_cast<int>(i + 1)});
    // Each stamp holds the due time under the marker of the lag that set it.
    EXPECT_EQ(ReleaseStamp(sent[0], frames[i].Marker, clock.Now()), Nanoseconds(due));
  }
}

TEST_F(CaptureTimeTest, AFrameWithoutAStampCountsFromWhenTheEngineTookIt) {
  clock.SetSharesCaptureClock(true);
  Apply();
  Latency(config::kLatencyFixed, 10);
  const auto reached = clock.Now();
  Push(Packet(PACKET_FLAG_ON_SEND, 60, 1));
  // Without a stamp, the 10 ms delay counts from the push.
  EXPECT_EQ(Release(), reached + 10ms);
}

}  // namespace
}  // namespace engine_test
