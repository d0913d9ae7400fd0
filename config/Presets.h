#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/EmulationSettings.h"
#include "config/ShapingRate.h"

namespace config {

// Icons of the preset list.
inline constexpr std::uint8_t kPresetPhone = 0;
inline constexpr std::uint8_t kPresetPhone2 = 1;
inline constexpr std::uint8_t kPresetWifi = 2;

// One ready-made link: its speeds in bits per second, latency in milliseconds (0 = none) and loss
// in whole percent (0 = none). Built into the program, never stored.
struct TPresetItem {
  std::uint8_t Kind;
  std::string Name;  // also the name of the rate entry the preset selects
  std::int32_t SpeedIn;
  std::int32_t SpeedOut;
  std::int32_t Latency;
  std::int32_t Loss;

  bool operator==(const TPresetItem&) const = default;
};

// The nine presets in display order.
const std::vector<TPresetItem>& BuiltInPresets();
// Exact, case-sensitive; null when no preset has the name.
const TPresetItem* FindPreset(std::string_view name);

// Selects the rate entry named after the preset, creating it ("SpeedIn:SpeedOut") and re-sorting the
// table when no entry has that name, and sets fixed latency on every frame and percentage loss.
// Only RateIndex, Latency and Loss change; applying the settings to the engine is the caller's.
// Loss.Impact is Loss x 10, a share of the loss resolution, whatever that resolution is.
void ApplyPreset(const TPresetItem& preset, TEmulationSettings& settings, TShapingRateTable& rates);

}  // namespace config
