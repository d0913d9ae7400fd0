/*
 * Brings a settings value into the ranges its controls could hold, and parses the texts typed into
 * the bit error value and seed fields. Clamp clamps the three resolutions before anything else,
 * because the loss, duplication and reordering impacts use them as their upper bound. None of the
 * parsers report an error. The bit error parsers give 0 for any text they refuse, so a typed "0"
 * and a refused text look the same. SeedFromText gives no value instead.
 */
#include "config/EmulationSettings.h"

#include "platform/Text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

namespace config {
namespace {

// std::clamp needs lo <= hi. Every call below passes either constants or a resolution that has
// already been clamped to at least 100, so this always holds.
void ClampRange(std::int32_t& value, std::int32_t lo, std::int32_t hi) { value = std::clamp(value, lo, hi); }

// A radio group can show "nothing checked" but never an index past its last button.
void ClampRadio(std::int32_t& index, std::int32_t count) { ClampRange(index, kNoChoice, count - 1); }

// A combo box given an index it does not have shows no selection.
void ClampCombo(std::int32_t& index, std::int32_t count) {
  // Unlike a radio group, an index is not pulled to the nearest end. With count 3, index 5 becomes
  // -1, not 2.
  if (index < 0 || index >= count) index = kNoChoice;
}

// Plain character ranges rather than isalpha, so the answer does not depend on the locale.
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

void Clamp(TEmulationSettings& settings) {
  // A stored resolution of 50 becomes 100 here. A loss impact of 80 is then checked against 100
  // and kept.
  ClampRange(settings.LossResolution, kResolutionMin, kResolutionMax);
  ClampRange(settings.DuplicationResolution, kResolutionMin, kResolutionMax);
  ClampRange(settings.ReorderingResolution, kResolutionMin, kResolutionMax);
  ClampRange(settings.MaxQueueSize, kMaxQueueSizeMin, kMaxQueueSizeMax);

  ClampRadio(settings.Direction, kDirectionCount);
  // The rate table's size is not known here; the window drops an index past its end itself.
  if (settings.RateIndex < kNoChoice) settings.RateIndex = kNoChoice;

  TLatencySettings& latency = settings.Latency;
  ClampRadio(latency.Kind, kLatencyKindCount);
  ClampRange(latency.DelayFrom, kDelayMin, kDelayMax);
  ClampRange(latency.DelayTo, kDelayMin, kDelayMax);
  ClampRange(latency.Impact, kLatencyImpactMin, kLatencyImpactMax);
  ClampRange(latency.Correlation, kCorrelationMin, kCorrelationMax);

  TLossSettings& loss = settings.Loss;
  // The upper bound is the resolution clamped above, so it is never below kImpactMin.
  ClampRange(loss.Impact, kImpactMin, settings.LossResolution);
  ClampRadio(loss.Type, kAmountTypeCount);
  // Each end of the burst is clamped on its own, so a reversed pair stays reversed.
  ClampRange(loss.BurstLo, kBurstMin, kBurstMax);
  ClampRange(loss.BurstHi, kBurstMin, kBurstMax);

  TDuplicationSettings& duplication = settings.Duplication;
  ClampRange(duplication.Impact, kImpactMin, settings.DuplicationResolution);
  ClampRadio(duplication.Type, kAmountTypeCount);

  TReorderingSettings& reordering = settings.Reordering;
  ClampRange(reordering.Impact, kImpactMin, settings.ReorderingResolution);
  ClampRange(reordering.Gap, kGapMin, kGapMax);

  TCorruptionSettings& corruption = settings.Corruption;
  ClampRange(corruption.Impact, kImpactMin, kCorruptionImpactMax);
  ClampRadio(corruption.Type, kCorruptionTypeCount);
  ClampCombo(corruption.BerUnit, kBerUnitCount);

  TCaptureSettings& capture = settings.Capture;
  ClampCombo(capture.WriteMode, kWriteModeCount);
  ClampRange(capture.SnapLen, kSnapLenMin, kSnapLenMax);
}

std::int32_t BerCountFromText(std::string_view text) {
  // A typed "0" also gives 0. IsValidBerValue rejects both it and a refused text, because
  // kBerCountMin is 1.
  return platform::ParseInt32(platform::TrimBlanks(text)).value_or(0);
}

double BerRatioFromText(std::string_view text) {
  text = platform::TrimBlanks(text);
  if (text.empty()) return 0;
  // strtod would also take hexadecimal, "inf" and "nan"; their letters never occur in a decimal
  // number, whose only letter is the exponent's.
  if (std::any_of(text.begin(), text.end(), [](char c) { return IsAsciiLetter(c) && c != 'e' && c != 'E'; })) {
    return 0;
  }
  // strtod, unlike from_chars, follows LC_NUMERIC's decimal point; it needs a terminated copy.
  const std::string copy(text);
  char* stop = nullptr;
  const double value = std::strtod(copy.c_str(), &stop);
  // Text left over after the number is refused, so "0.5%" gives 0. "1e400" overflows to infinity
  // and gives 0 as well.
  if (stop != copy.c_str() + copy.size() || !std::isfinite(value)) return 0;
  return value;
}

bool IsValidBerValue(std::int32_t type, std::string_view text) {
  switch (type) {
    case kCorruptionBitErrorRate: {
      const std::int32_t count = BerCountFromText(text);
      return count >= kBerCountMin && count <= kBerCountMax;
    }
    case kCorruptionBitErrorRatio: {
      const double ratio = BerRatioFromText(text);
      // Both bounds are excluded, so "0", "1" and any refused text fail.
      return ratio > 0 && ratio < 1;
    }
    default:
      return true;
  }
}

std::optional<std::uint64_t> SeedFromText(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  // The largest 64-bit value has 20 digits. Longer text is refused here even when it is only
  // leading zeros.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // This tests whether value * 10 + digit would pass the maximum before computing it. After
    // 1844674407370955161, the digit 5 still fits and gives the maximum itself; the digit 6 gives
    // no value.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace config
