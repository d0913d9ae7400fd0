/*
 * Measures how closely a run followed its settings. TValueSketch is a log-linear histogram: small
 * values each have an exact bucket, and larger ones fall into a fixed number of buckets per power
 * of two, so bucket width grows with the value. TFidelityMeasure is reset at each start and
 * records each frame's given and excess delay. NextSecond closes each second's released bytes, and
 * Report combines the engine counters with the sketches into per-direction comparisons of expected
 * and observed results.
 */
#include "engine/Fidelity.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>

#include "engine/EngineState.h"
#include "platform/Clock.h"

namespace engine {

namespace {

constexpr int kExactBits = 8;  // 256 exact values
constexpr int kOctaveBits = 7;  // 128 buckets per power of two

std::int64_t MicrosecondsOf(std::int64_t ticks) {
  return std::chrono::duration_cast<std::chrono::microseconds>(platform::Clock::Monotonic::duration(ticks)).count();
}

}  // namespace

// With 256 exact buckets and 128 per octave, bucket 300 gives octave 0, within 44 and shift 1, so
// its low value is (128 + 44) << 1 = 344 and its width is 2. Bucket 384 starts the next octave at
// 512 with width 4.
std::uint64_t TValueSketch::BucketLow(int bucket) noexcept {
  if (bucket < kExactBelow) return static_cast<std::uint64_t>(bucket);
  const int octave = (bucket - kExactBelow) / kPerOctave;
  const int within = (bucket - kExactBelow) % kPerOctave;
  const int shift = octave + kExactBits - kOctaveBits;
  return static_cast<std::uint64_t>(kPerOctave + within) << shift;
}

std::uint64_t TValueSketch::BucketWidth(int bucket) noexcept {
  if (bucket < kExactBelow) return 1;
  const int octave = (bucket - kExactBelow) / kPerOctave;
  return std::uint64_t{1} << (octave + kExactBits - kOctaveBits);
}

std::uint64_t TValueSketch::Count() const noexcept {
  std::uint64_t count = 0;
  for (const std::uint64_t n : buckets_) count += n;
  return count;
}

double TValueSketch::Mean() const noexcept {
  const std::uint64_t count = Count();
  return count == 0 ? 0 : static_cast<double>(sum_) / static_cast<double>(count);
}

double TValueSketch::Quantile(double q) const noexcept {
  const std::uint64_t count = Count();
  if (count == 0) return 0;
  q = std::clamp(q, 0.0, 1.0);
  // The rank of the value asked for, from 1; the bucket that holds it answers.
  const auto rank = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count))));
  std::uint64_t seen = 0;
  for (int bucket = 0; bucket < kBuckets; ++bucket) {
    seen += buckets_[static_cast<std::size_t>(bucket)];
    if (seen >= rank) {
      // The middle of the integers low .. low + width - 1; low 344 with width 2 gives 344.5.
      const double middle = static_cast<double>(BucketLow(bucket)) + (static_cast<double>(BucketWidth(bucket)) - 1) / 2;
      // Capping at max_ keeps a wide top bucket from reporting more than the largest value seen.
      return std::min(middle, static_cast<double>(max_));
    }
  }
  return static_cast<double>(max_);
}

TSpread SpreadOf(const TValueSketch& sketch) noexcept {
  return {sketch.Count(), sketch.Mean(), sketch.Quantile(0.5), sketch.Quantile(0.99), static_cast<double>(sketch.Max())};
}

void TFidelityMeasure::Reset(std::int64_t startTicks, std::uint64_t seed) noexcept {
  StartTicks = startTicks;
  Seed = seed;
  PassTicks = kNoPass;
  // SecondEnd 0 tells NextSecond that no second has been closed yet.
  SecondEnd = 0;
  for (TDirectionMeasure& d : Directions) d = TDirectionMeasure{};
}

void TFidelityMeasure::RecordDelay(TDirectionMeasure& d, const TFrameStamp& stamp) const noexcept {
  // The delay runs from capture to PassTicks, which must already hold this frame's pass time; a
  // negative difference counts as 0.
  const std::int64_t given = MicrosecondsOf(PassTicks - stamp.Captured);
  d.DelayGivenUs.Add(given < 0 ? 0 : static_cast<std::uint64_t>(given));
  // Only frames asked for a delay feed the asked sum, maximum and excess. For example, asked 5 ms
  // and given 5300 µs leave an excess of 300 µs, while given 4800 µs leaves 0.
  if (stamp.Asked != 0) {
    d.AskedSumMs += static_cast<std::uint64_t>(stamp.Asked);
    if (stamp.Asked > d.AskedMaxMs) d.AskedMaxMs = stamp.Asked;
    const std::int64_t beyond = given - std::int64_t{stamp.Asked} * 1000;
    d.DelayExcessUs.Add(beyond < 0 ? 0 : static_cast<std::uint64_t>(beyond));
  }
}

void TFidelityMeasure::NextSecond(std::int64_t ticks, const TEngineCounters& counters) noexcept {
  const auto close = [this](TDirectionMeasure& d, std::uint64_t releasedBytes) {
    // Before the first second nothing was counted: its start is only noted.
    if (SecondEnd != 0 && releasedBytes > d.SecondStartBytes) {
      if (d.PendingSecondBytes > 0) d.RatePerSecond.Add(d.PendingSecondBytes);
      d.PendingSecondBytes = releasedBytes - d.SecondStartBytes;
    }
    d.SecondStartBytes = releasedBytes;
  };
  close(Of(false), counters.InReleasedBytes);
  close(Of(true), counters.OutReleasedBytes);
  const std::int64_t second =
      std::chrono::duration_cast<platform::Clock::Monotonic::duration>(std::chrono::seconds(1)).count();
  // The next whole-second boundary counted from StartTicks; a call at 2.3 s after the start sets
  // it to 3 s.
  SecondEnd = StartTicks + ((ticks - StartTicks) / second + 1) * second;
}

TFidelityReport TFidelityMeasure::Report(std::int64_t nowTicks, const TEngineCounters& c) const noexcept {
  TFidelityReport report;
  report.Measured = true;
  report.Seed = Seed;
  report.Seconds = static_cast<double>(MicrosecondsOf(nowTicks - StartTicks)) / 1e6;
  const auto copy = [](const TDirectionMeasure& d, std::int64_t rate, std::uint64_t processed, std::uint64_t dropped,
                       std::uint64_t delayed, std::uint64_t duplicated, std::uint64_t reordered,
                       std::uint64_t corrupted, std::uint64_t releasedFrames, std::uint64_t releasedBytes) {
    TDirectionFidelity f;
    // Sequences start at 1 in each direction, so the last one equals the frames taken in.
    f.FramesIn = d.LastSequence;
    f.BytesIn = d.BytesIn;
    f.FramesOut = releasedFrames;
    f.BytesOut = releasedBytes;
    f.Passed = d.Passed;
    f.Blocked = d.Blocked;
    f.QueueFullDrops = d.QueueFullDrops;
    f.OutOfOrder = d.OutOfOrder;
    TValueSketch givenUs = d.DelayGivenUs;
    // Frames released without waiting are added as zeros to a copy, leaving the stored sketch
    // unchanged.
    givenUs.AddZeros(d.ReleasedAtOnce);
    f.DelayGivenUs = SpreadOf(givenUs);
    const std::uint64_t given = f.DelayGivenUs.Count;
    // The asked mean divides by every frame with a given delay, including frames that asked for
    // none.
    f.DelayAskedMs = {given, given == 0 ? 0 : static_cast<double>(d.AskedSumMs) / static_cast<double>(given), 0, 0,
                      static_cast<double>(d.AskedMaxMs)};
    f.DelayExcessUs = SpreadOf(d.DelayExcessUs);
    // The counters' drops hold port blocking and full queues too; the frames that met the loss
    // decision are the ones impaired.
    const std::uint64_t lost = dropped - std::min(dropped, d.Blocked + d.QueueFullDrops);
    const std::uint64_t kept = processed - std::min(processed, lost);
    // Frames still in the latency queue join the frames that met the delay decision, and the
    // expected percentage is turned into a fraction.
    f.Delayed = {processed + d.InLatencyQueue, delayed, static_cast<double>(d.DelayedExpectedPercent) * 0.01, true};
    f.Loss = {processed, lost, d.LossExpected, true};
    f.Duplication = {kept, duplicated, d.DuplicationExpected, true};
    f.Reordering = {kept, reordered, d.ReorderingExpected, true};
    f.Corruption = {kept, corrupted, d.CorruptionExpected, !d.CorruptionByBitErrors};
    f.RateLimit = rate;
    // Only whole seconds: the one still going is left out, and the last whole one too unless the
    // one still going has released since.
    if (d.PendingSecondBytes > 0 && releasedBytes > d.SecondStartBytes) {
      TValueSketch rates = d.RatePerSecond;
      rates.Add(d.PendingSecondBytes);
      f.RatePerSecond = SpreadOf(rates);
    } else {
      f.RatePerSecond = SpreadOf(d.RatePerSecond);
    }
    f.ShaperWaitUs = SpreadOf(d.ShaperWaitUs);
    return f;
  };
  report.In = copy(Of(false), c.RateIn, c.InProcessed, c.InDropped, c.InDelayed, c.InDuplicated, c.InReordered,
                   c.InCorrupted, c.InReleasedPackets, c.InReleasedBytes);
  report.Out = copy(Of(true), c.RateOut, c.OutProcessed, c.OutDropped, c.OutDelayed, c.OutDuplicated, c.OutReordered,
                    c.OutCorrupted, c.OutReleasedPackets, c.OutReleasedBytes);
  return report;
}

}  // namespace engine
