#pragma once

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "engine/EngineTypes.h"

namespace engine {

// A distribution of non-negative values in fixed memory: exact below 256, then 128 buckets per
// power of two, so a quantile is within 0.4 % of the true value whatever the run's length. The
// count, the sum (hence the mean) and the maximum are exact.
class TValueSketch {
 public:
  static constexpr int kExactBelow = 256;
  static constexpr int kPerOctave = 128;
  // Values from 2^40 on share the last octave (more than 12 days in microseconds).
  static constexpr int kOctaves = 33;
  static constexpr int kBuckets = kExactBelow + kOctaves * kPerOctave;

  void Add(std::uint64_t value) noexcept {
    ++buckets_[static_cast<std::size_t>(BucketOf(value))];
    sum_ += value;
    if (value > max_) max_ = value;
  }
  void Reset() noexcept { *this = TValueSketch{}; }
  // `n` values of 0 at once.
  void AddZeros(std::uint64_t n) noexcept { buckets_[0] += n; }

  // Counted from the buckets: the frame path only adds to one.
  std::uint64_t Count() const noexcept;
  double Mean() const noexcept;
  std::uint64_t Max() const noexcept { return max_; }
  // The value below which the share q (0..1) of the values lie; the middle of its bucket, never
  // above the maximum. 0 for an empty sketch.
  double Quantile(double q) const noexcept;

  static int BucketOf(std::uint64_t value) noexcept {
    if (value < kExactBelow) return static_cast<int>(value);
    // The octave is the position of the highest bit above the exact range; within it the next
    // seven bits choose the bucket.
    const int high = std::bit_width(value) - 1;  // >= 8
    const int octave = high - 8 < kOctaves - 1 ? high - 8 : kOctaves - 1;
    const int shift = octave + 1;
    const std::uint64_t within = (value >> shift) - kPerOctave;
    return kExactBelow + octave * kPerOctave + static_cast<int>(within < kPerOctave ? within : kPerOctave - 1);
  }
  // The smallest value of a bucket and the width of the values it holds.
  static std::uint64_t BucketLow(int bucket) noexcept;
  static std::uint64_t BucketWidth(int bucket) noexcept;

 private:
  std::array<std::uint64_t, kBuckets> buckets_{};
  std::uint64_t sum_ = 0;  // wraps only past 2^64 in all: half a million years of microseconds
  std::uint64_t max_ = 0;
};

// How a run compares with one setting: frames decided, frames the impairment took, and how many
// it should have taken by the setting each frame was decided under (the sum of their chances).
struct TShareFigures {
  std::uint64_t Decided = 0;
  std::uint64_t Chosen = 0;
  double Expected = 0;
  // A bit error rate or ratio chooses by time or bits, not by a chance per frame: no expected
  // share can be given for a run that used one.
  bool ExpectedKnown = true;

  double Share() const noexcept { return Decided == 0 ? 0 : static_cast<double>(Chosen) / static_cast<double>(Decided); }
  double AskedShare() const noexcept { return Decided == 0 ? 0 : Expected / static_cast<double>(Decided); }
};

// Mean, median, 99th percentile and maximum of a sketch, in its own unit.
struct TSpread {
  std::uint64_t Count = 0;
  double Mean = 0;
  double Median = 0;
  double P99 = 0;
  double Max = 0;
};
TSpread SpreadOf(const TValueSketch& sketch) noexcept;

// What the engine did to one direction's frames during a run, measured as it happened.
struct TDirectionFidelity {
  std::uint64_t FramesIn = 0;  // frames that entered the impairments (in scope), blocked ones included
  std::uint64_t BytesIn = 0;
  std::uint64_t FramesOut = 0;  // frames handed back after the impairments, copies included
  std::uint64_t BytesOut = 0;
  std::uint64_t Passed = 0;  // frames handed back untouched: another direction or out of the filter's scope
  std::uint64_t Blocked = 0;
  std::uint64_t QueueFullDrops = 0;  // dropped by a full shaper queue
  // Released later than a frame captured after them, by reordering or a shorter delay.
  std::uint64_t OutOfOrder = 0;

  // From capture to the hand-over to re-injection, in microseconds, one value per frame (not per
  // copy); against the delay each frame was given by its settings (milliseconds), and the time
  // beyond it (microseconds).
  TSpread DelayGivenUs;
  TSpread DelayAskedMs;  // its count, mean and maximum; the asked delays keep no distribution
  TSpread DelayExcessUs;
  TShareFigures Delayed;  // latency impact: frames chosen for a delay

  TShareFigures Loss;
  TShareFigures Duplication;
  TShareFigures Reordering;
  TShareFigures Corruption;

  // The speed limit at the end of the run (bytes per second, 0 = unlimited) and the bytes released
  // in each whole second of the engine's clock that released any.
  std::int64_t RateLimit = 0;
  TSpread RatePerSecond;
  // Time frames waited in the shaper queue (microseconds), frames that passed at once counted as 0.
  TSpread ShaperWaitUs;
};

// The fidelity report of a run: one copy, taken under the engine's lock.
struct TFidelityReport {
  bool Measured = false;  // false when the run was made with the report switched off
  std::uint64_t Seed = 0;
  double Seconds = 0;  // from Start to the moment of the copy (or Stop)
  TDirectionFidelity In;
  TDirectionFidelity Out;
};

// The running measurements of one direction, guarded by RateLock with the counters. What the
// counters already count (frames impaired, lost, duplicated, reordered, corrupted, released) is
// taken from them when the report is made; the frame path adds only what they lack.
struct TDirectionMeasure {
  // What each frame touches first, together.
  std::uint64_t LastSequence = 0;     // the last one given at capture; the frames in
  std::uint64_t BytesIn = 0;
  std::uint64_t HighestReleased = 0;  // the highest sequence handed back so far
  std::uint64_t ReleasedAtOnce = 0;   // given 0, kept apart from the sketch to spare the frame path
  // The released bytes the counters held when the second being counted began: what they gained
  // since is that second's.
  std::uint64_t SecondStartBytes = 0;
  // The bytes of the last whole second that released any: it joins the seconds counted once the
  // direction releases again, so a direction that fell silent leaves its last, likely partial,
  // second out, as it does the one still going.
  std::uint64_t PendingSecondBytes = 0;
  std::uint64_t Passed = 0, Blocked = 0, QueueFullDrops = 0, OutOfOrder = 0;
  // Frames waiting in the latency queue: they met the latency decision but not yet the others.
  std::uint64_t InLatencyQueue = 0;
  // The chances the settings gave the frames they were decided under, summed. The latency impact
  // is a whole percent: its sum stays an exact integer, and the frame path adds it without a
  // conversion.
  std::uint64_t DelayedExpectedPercent = 0;
  double LossExpected = 0, DuplicationExpected = 0, ReorderingExpected = 0,
         CorruptionExpected = 0;
  bool CorruptionByBitErrors = false;
  std::uint64_t AskedSumMs = 0;
  std::int32_t AskedMaxMs = 0;
  // Given: every frame; beyond asked: the frames that were given a delay.
  TValueSketch DelayGivenUs, DelayExcessUs, ShaperWaitUs, RatePerSecond;
};

struct TEngineCounters;

// The run's measurements: reset at each Start, read by TEngineController::FidelityReport.
struct TFidelityMeasure {
  // First, so that the frame path finds a direction one constant away from the measure itself.
  std::array<TDirectionMeasure, 2> Directions;  // incoming, outgoing
  std::int64_t StartTicks = 0;  // the engine clock at Start
  std::uint64_t Seed = 0;
  // The engine clock of the pass that now holds RateLock with measured frames, set by BeginPass:
  // every frame the pass hands back left at this time. kNoPass (no time is negative): none yet.
  static constexpr std::int64_t kNoPass = std::numeric_limits<std::int64_t>::min();
  std::int64_t PassTicks = kNoPass;
  // Ticks at which the second being counted ends, the same for both directions; 0: none yet.
  std::int64_t SecondEnd = 0;

  // A choice of two addresses, not an index: the frame path keeps no index register for it.
  TDirectionMeasure& Of(bool outgoing) noexcept { return outgoing ? Directions[1] : Directions[0]; }
  const TDirectionMeasure& Of(bool outgoing) const noexcept { return outgoing ? Directions[1] : Directions[0]; }
  void Reset(std::int64_t startTicks, std::uint64_t seed) noexcept;

  // Each way into the frame path under RateLock (a reader's frame, a shaper drain, a latency
  // release) starts its pass here before it hands back a measured frame. The second's turn is
  // seen here rather than at each release: all of a pass's frames leave in the same second. The
  // bytes of a second are the counters' released bytes, which while the report is measured count
  // the measured frames and their copies, and nothing else.
  void BeginPass(std::int64_t ticks, const TEngineCounters& counters) noexcept {
    PassTicks = ticks;
    if (ticks >= SecondEnd) NextSecond(ticks, counters);
  }
  // A measured frame handed back by the current pass (the second copy of a duplicate leaves
  // unstamped: only its bytes count, in the counters).
  void Released(const TFrameStamp& stamp, bool outgoing) noexcept {
    TDirectionMeasure& d = Of(outgoing);
    // One test for both: the same time as the pass, and no delay asked.
    if (((PassTicks ^ stamp.Captured) | static_cast<std::uint32_t>(stamp.Asked)) == 0) [[likely]] {
      // Handed back in the pass that took it: no time passed on the clock the pass read.
      ++d.ReleasedAtOnce;
    } else {
      RecordDelay(d, stamp);
    }
    if (stamp.Sequence < d.HighestReleased) [[unlikely]]
      ++d.OutOfOrder;
    else
      d.HighestReleased = stamp.Sequence;
  }
  TFidelityReport Report(std::int64_t nowTicks, const TEngineCounters& counters) const noexcept;

 private:
  // The time a frame spent, against what it was asked to: kept out of line, so the frames handed
  // back at once carry none of its weight.
  void RecordDelay(TDirectionMeasure& d, const TFrameStamp& stamp) const noexcept;
  // Closes the second that ended in each direction that released anything in it, and starts the
  // one `ticks` is in.
  void NextSecond(std::int64_t ticks, const TEngineCounters& counters) noexcept;
};

}  // namespace engine
