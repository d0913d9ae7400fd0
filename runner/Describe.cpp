/*
 * Builds the --check description of emulation settings as one "Section: text" line per section, in
 * a fixed order. Each helper turns one settings group into words. A disabled group prints "off",
 * and an index outside its table prints "?" or "none chosen" rather than being used. Percent
 * shares are scaled against the resolution carried in the settings, so the same stored value reads
 * differently under another resolution.
 */
#include "runner/Describe.h"

#include <cstdio>

#include "selection/TrafficFilter.h"

namespace runner {

namespace {

// A share of a resolution as the window's caption shows it: the resolution stands for 100 %.
std::string Percent(std::int32_t value, std::int32_t resolution) {
  char text[32];
  // For example 25 at resolution 1000 gives "2.5 %", and 50 at 100 gives "50 %" because %g drops
  // trailing zeros; a resolution of 0 or less gives "0 %" instead of dividing by it.
  std::snprintf(text, sizeof text, "%g %%", resolution > 0 ? 100.0 * value / resolution : 0.0);
  return text;
}

std::string Amount(std::int32_t type, std::int32_t value, std::int32_t resolution) {
  // A fixed-number amount counts frames rather than a share, so the resolution plays no part.
  if (type == config::kAmountFixedNumber) return "one frame in every " + std::to_string(value) + " of each direction";
  return Percent(value, resolution) + " of frames";
}

const char* DirectionText(std::int32_t direction) {
  switch (direction) {
    case config::kDirectionIncoming: return "incoming";
    case config::kDirectionOutgoing: return "outgoing";
    case config::kDirectionBoth: return "incoming and outgoing";
  }
  // Any value outside the three known directions reads as none.
  return "none";
}

std::string RateText(const config::TEmulationSettings& s, const config::TShapingRateTable& rates) {
  if (s.RateIndex < 0 || static_cast<std::size_t>(s.RateIndex) >= rates.Count()) return "none chosen";
  const config::TShapingRate& rate = rates[static_cast<std::size_t>(s.RateIndex)];
  const std::string speeds = config::RateToDisplayText(rate);
  // When the rate's name is already its speed text, it is shown once rather than twice.
  return speeds == rate.Name ? speeds : rate.Name + " (" + speeds + ")";
}

std::string LatencyText(const config::TLatencySettings& l) {
  if (!l.Enabled) return "off";
  const std::string delay = l.Kind == config::kLatencyRandom
                                ? "random " + std::to_string(l.DelayFrom) + " to " + std::to_string(l.DelayTo) + " ms"
                                : std::to_string(l.DelayFrom) + " ms";
  std::string text = delay + " on " + std::to_string(l.Impact) + " % of frames";
  // Correlation is shown only when it is not zero.
  if (l.Correlation != 0) text += ", correlation " + std::to_string(l.Correlation) + " %";
  return text;
}

std::string CorruptionText(const config::TCorruptionSettings& c) {
  if (!c.Enabled) return "off";
  switch (c.Type) {
    case config::kCorruptionBitErrorRate: {
      static constexpr const char* kUnits[] = {"second", "minute", "hour"};
      const char* unit = c.BerUnit >= 0 && c.BerUnit < config::kBerUnitCount ? kUnits[c.BerUnit] : "?";
      // The error count is parsed from the stored text, while a ratio below is shown as the stored
      // text itself.
      return std::to_string(config::BerCountFromText(c.BerValue)) + " bit errors per " + unit;
    }
    case config::kCorruptionBitErrorRatio: return "bit error ratio " + c.BerValue;
    // Any other corruption type is read as a share of frames against the fixed corruption impact
    // maximum.
    default: return Percent(c.Impact, config::kCorruptionImpactMax) + " of frames";
  }
}

std::string CaptureText(const config::TCaptureSettings& c) {
  if (!c.Enabled) return "off";
  static constexpr const char* kModes[] = {"overwrite", "append", "rename"};
  // An out-of-range write mode shows as "?" instead of indexing past kModes.
  const char* mode = c.WriteMode >= 0 && c.WriteMode < config::kWriteModeCount ? kModes[c.WriteMode] : "?";
  return "before processing to " + (c.Before.empty() ? std::string("nowhere") : c.Before) +
         ", after processing to " + (c.After.empty() ? std::string("nowhere") : c.After) + " (" + mode +
         ", snap length " + std::to_string(c.SnapLen) + ")";
}

}  // namespace

std::vector<std::string> DescribeSettings(const config::TEmulationSettings& s, const config::TShapingRateTable& rates,
                                          std::uint8_t filterScope) {
  // The scope indexes the filter's text table; a value beyond the table shows "?".
  const std::string scope = filterScope < selection::kFilterScopeTexts.size()
                                ? std::string(selection::kFilterScopeTexts[filterScope])
                                : "?";
  std::string loss = s.Loss.Enabled ? Amount(s.Loss.Type, s.Loss.Impact, s.LossResolution) : "off";
  // A burst range of exactly 1 to 1 is single-frame loss and is left out of the text.
  if (s.Loss.Enabled && (s.Loss.BurstLo != 1 || s.Loss.BurstHi != 1)) {
    loss += ", bursts of " + std::to_string(s.Loss.BurstLo) + " to " + std::to_string(s.Loss.BurstHi);
  }
  return {
      std::string("Direction: ") + DirectionText(s.Direction),
      "Rate: " + RateText(s, rates),
      "Latency: " + LatencyText(s.Latency),
      "Loss: " + loss,
      "Duplication: " +
          (s.Duplication.Enabled ? Amount(s.Duplication.Type, s.Duplication.Impact, s.DuplicationResolution) : "off"),
      "Reordering: " + (s.Reordering.Enabled ? Percent(s.Reordering.Impact, s.ReorderingResolution) +
                                                   " of frames held back by " + std::to_string(s.Reordering.Gap)
                                             : std::string("off")),
      "Corruption: " + CorruptionText(s.Corruption),
      "Capture: " + CaptureText(s.Capture),
      "Port blocking: " + (s.Blocking.Enabled ? s.Blocking.PortList : std::string("off")),
      "Filter: " + scope,
  };
}

}  // namespace runner
