/*
 * Formats the impairment captions through snprintf into a 128-byte buffer. Percentage captions
 * pick their number of decimals from the control's resolution.
 */
#include "ui/Captions.h"

#include <cmath>
#include <cstdio>

#include "engine/EngineState.h"

namespace ui {

namespace {

// Literal formats only, so the compiler checks every argument against its format.
#define FORMAT_TEXT(...)                              \
  [&] {                                               \
    char text[128];                                   \
    std::snprintf(text, sizeof text, __VA_ARGS__);    \
    return std::string(text);                         \
  }()

}  // namespace

std::string OrdinalSuffix(int n) {
  // Only the exact values 11 to 13 are exceptions; for example, 21 gives "st" and 12 gives "th".
  if (n == 11 || n == 12 || n == 13) return "th";
  switch (n % 10) {
    case 1: return "st";
    case 2: return "nd";
    case 3: return "rd";
    default: return "th";
  }
}

int PercentDecimals(int resolution) {
  // A resolution of 100 gives 0 decimals, 1000 gives 1 and 10000 gives 2.
  const int digits = static_cast<int>(std::lround(std::log10(static_cast<double>(resolution)))) - 2;
  return digits < 0 ? 0 : digits;
}

std::string PercentCaption(const char* prefix, int position, int resolution) {
  // Integer division: at a resolution of 1000, position 5 gives 5 / 10 = 0.5%; any resolution
  // below 100 gives 0 per percent, and the caption then shows 0%.
  const int perPercent = resolution / 100;
  const double percent = perPercent > 0 ? static_cast<double>(position) / perPercent : 0.0;
  return FORMAT_TEXT("%s %1.*f%% packets", prefix, PercentDecimals(resolution), percent);
}

std::string EveryCaption(const char* verb, int position) {
  return FORMAT_TEXT("%s every %d%s packet", verb, position, OrdinalSuffix(position).c_str());
}

std::string CorruptionCaption(int position) {
  // The divisor is an integer quotient, so at a resolution of 1000 position 1 becomes 1 / 10 =
  // 0.1%.
  return FORMAT_TEXT("Corrupt %1.1f%% packets", static_cast<double>(position) / (engine::kCorruptionResolution / 100));
}

std::string LatencyShareCaption(int position) {
  return FORMAT_TEXT("Simulate latency for %u%% of packets", static_cast<unsigned>(position));
}

}  // namespace ui
