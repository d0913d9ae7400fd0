#pragma once

#include <string>

// The words the impairment controls show for their values. The decimal separator follows the
// user's LC_NUMERIC locale, as every number the window prints.
namespace ui {

// "st", "nd", "rd" after a last digit 1, 2, 3, except for 11, 12 and 13 themselves; "th" otherwise.
std::string OrdinalSuffix(int n);

// Digits after the point for a resolution: round(log10(r)) - 2, never below 0.
int PercentDecimals(int resolution);

// "<prefix> 0.5% packets": the position as a percentage of the resolution. `prefix` is "Loss",
// "Duplicate" or "Reorder".
std::string PercentCaption(const char* prefix, int position, int resolution);

// "<verb> every 3rd packet"; `verb` is "Lose" or "Duplicate".
std::string EveryCaption(const char* verb, int position);

// "Corrupt 0.1% packets" at the fixed resolution of 1000.
std::string CorruptionCaption(int position);

// "Simulate latency for 100% of packets".
std::string LatencyShareCaption(int position);

}  // namespace ui
