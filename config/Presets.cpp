#include "config/Presets.h"

namespace config {

const std::vector<TPresetItem>& BuiltInPresets() {
  static const std::vector<TPresetItem> presets = {
      {kPresetPhone, "3G, good signal", 850000, 420000, 90, 0},
      {kPresetPhone, "3G, average quality", 780000, 330000, 100, 0},
      {kPresetPhone, "3G, lossy conditions", 780000, 330000, 100, 1},
      {kPresetPhone2, "Edge, good signal", 250000, 200000, 360, 0},
      {kPresetPhone2, "Edge, average quality", 240000, 200000, 420, 0},
      {kPresetPhone2, "Edge, lossy conditions", 240000, 200000, 420, 1},
      {kPresetWifi, "WiFi, good signal", 45000000, 40000000, 0, 0},
      {kPresetWifi, "WiFi, average quality", 40000000, 33000000, 0, 0},
      {kPresetWifi, "WiFi, lossy conditions", 40000000, 33000000, 0, 1},
  };
  return presets;
}

const TPresetItem* FindPreset(std::string_view name) {
  for (const TPresetItem& preset : BuiltInPresets()) {
    if (preset.Name == name) return &preset;
  }
  return nullptr;
}

void ApplyPreset(const TPresetItem& preset, TEmulationSettings& settings, TShapingRateTable& rates) {
  // Whatever entry now bears the preset's name wins, even if the user has changed its speeds.
  int index = rates.IndexOfName(preset.Name);
  if (index < 0) {
    const std::string text = std::to_string(static_cast<std::uint32_t>(preset.SpeedIn)) + ":" +
                             std::to_string(static_cast<std::uint32_t>(preset.SpeedOut));
    rates.Add(TShapingRate(preset.Name, text));
    // The rate box lists the sorted table, so the position is taken after sorting.
    rates.Sort();
    index = rates.IndexOfName(preset.Name);
  }
  settings.RateIndex = index;

  settings.Latency.Enabled = preset.Latency != 0;
  settings.Latency.Kind = kLatencyFixed;
  settings.Latency.DelayFrom = preset.Latency;
  settings.Latency.DelayTo = preset.Latency;
  settings.Latency.Impact = 100;

  settings.Loss.Enabled = preset.Loss != 0;
  settings.Loss.Type = kAmountPercentage;
  // Wrapping rather than overflowing for a hand-made item; the built-ins are far from the limit.
  settings.Loss.Impact = static_cast<std::int32_t>(static_cast<std::uint32_t>(preset.Loss) * 10u);
}

}  // namespace config
