#include "engine/Fidelity.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>

#include "platform/Clock.h"

namespace engine {

namespace {

constexpr int kExactBits = 8;  // 256 exact values
constexpr int kOctaveBits = 7;  // 128 buckets per power of two

std::int64_t MicrosecondsOf(std::int64_t ticks) {
  return std::chrono::duration_cast<std::chrono::microseconds>(platform::Clock::Monotonic::duration(ticks)).count();
}

std::uint64_t NonNegative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

}  // namespace

int TValueSketch::BucketOf(std::uint64_t value) noexcept {
  if (value < kExactBelow) return static_cast<int>(value);
  // The octave is the position of the highest bit above the exact range; within it the next
  // seven bits choose the bucket.
  const int high = std::bit_width(value) - 1;  // >= kExactBits
  const int octave = std::min(high - kExactBits, kOctaves - 1);
  const int shift = octave + kExactBits - kOctaveBits;
  const std::uint64_t within = std::min<std::uint64_t>((value >> shift) - kPerOctave, kPerOctave - 1);
  return kExactBelow + octave * kPerOctave + static_cast<int>(within);
}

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

void TValueSketch::Add(std::uint64_t value) noexcept {
  ++buckets_[static_cast<std::size_t>(BucketOf(value))];
  ++count_;
  sum_ += static_cast<double>(value);
  max_ = std::max(max_, value);
}

double TValueSketch::Quantile(double q) const noexcept {
  if (count_ == 0) return 0;
  q = std::clamp(q, 0.0, 1.0);
  // The rank of the value asked for, from 1; the bucket that holds it answers.
  const auto rank = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_))));
  std::uint64_t seen = 0;
  for (int bucket = 0; bucket < kBuckets; ++bucket) {
    seen += buckets_[static_cast<std::size_t>(bucket)];
    if (seen >= rank) {
      const double middle = static_cast<double>(BucketLow(bucket)) + (static_cast<double>(BucketWidth(bucket)) - 1) / 2;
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
  In = TDirectionMeasure{};
  Out = TDirectionMeasure{};
}

void TFidelityMeasure::Released(const TFrameStamp& stamp, bool outgoing, std::uint32_t length,
                                std::int64_t nowTicks) noexcept {
  TDirectionMeasure& d = Of(outgoing);
  ++d.FramesOut;
  d.BytesOut += length;
  const std::int64_t second = MicrosecondsOf(nowTicks - StartTicks) / 1'000'000;
  if (second != d.Second) {
    if (d.SecondBytes > 0) d.RatePerSecond.Add(d.SecondBytes);
    d.Second = second;
    d.SecondBytes = 0;
  }
  d.SecondBytes += length;
  if (stamp.Copy || stamp.Sequence == 0) return;
  const std::uint64_t given = NonNegative(MicrosecondsOf(nowTicks - stamp.Captured));
  d.DelayGivenUs.Add(given);
  d.DelayAskedMs.Add(NonNegative(stamp.Asked));
  d.DelayExcessUs.Add(NonNegative(static_cast<std::int64_t>(given) - std::int64_t{stamp.Asked} * 1000));
  if (stamp.Sequence < d.HighestReleased)
    ++d.OutOfOrder;
  else
    d.HighestReleased = stamp.Sequence;
}

TFidelityReport TFidelityMeasure::Report(std::int64_t nowTicks, std::int64_t rateIn, std::int64_t rateOut) const noexcept {
  TFidelityReport report;
  report.Measured = true;
  report.Seed = Seed;
  report.Seconds = static_cast<double>(MicrosecondsOf(nowTicks - StartTicks)) / 1e6;
  const auto copy = [](const TDirectionMeasure& d, std::int64_t rate) {
    TDirectionFidelity f;
    f.FramesIn = d.FramesIn;
    f.BytesIn = d.BytesIn;
    f.FramesOut = d.FramesOut;
    f.BytesOut = d.BytesOut;
    f.Passed = d.Passed;
    f.Blocked = d.Blocked;
    f.QueueFullDrops = d.QueueFullDrops;
    f.OutOfOrder = d.OutOfOrder;
    f.DelayGivenUs = SpreadOf(d.DelayGivenUs);
    f.DelayAskedMs = SpreadOf(d.DelayAskedMs);
    f.DelayExcessUs = SpreadOf(d.DelayExcessUs);
    f.Delayed = d.Delayed;
    f.Loss = d.Loss;
    f.Duplication = d.Duplication;
    f.Reordering = d.Reordering;
    f.Corruption = d.Corruption;
    f.RateLimit = rate;
    // Only whole seconds: the one still going is left out.
    f.RatePerSecond = SpreadOf(d.RatePerSecond);
    f.ShaperWaitUs = SpreadOf(d.ShaperWaitUs);
    return f;
  };
  report.In = copy(In, rateIn);
  report.Out = copy(Out, rateOut);
  return report;
}

}  // namespace engine
