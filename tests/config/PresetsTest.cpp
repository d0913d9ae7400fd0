/*
 * Tests the built-in link presets: BuiltInPresets lists them, FindPreset looks one up by exact
 * name, and ApplyPreset changes a TEmulationSettings and a TShapingRateTable together. Applying a
 * preset sets the latency and loss sections and points RateIndex at a rate entry with the preset's
 * name. When no entry has that name, it adds one with the preset's speeds and keeps the table
 * sorted. Each test starts from FreshTable and StartSettings, whose other fields must come through
 * unchanged.
 */
#include "config/Presets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace config {
namespace {

// Built-in rates, sorted, as a table stands before a preset is applied.
TShapingRateTable FreshTable() {
  TShapingRateTable rates;
  rates.AddBuiltInRates();
  rates.Sort();
  return rates;
}

// Settings the presets must leave alone differ from the defaults here.
TEmulationSettings StartSettings() {
  TEmulationSettings s;
  s.Direction = kDirectionOutgoing;
  s.Adapter = "eth1";
  // Latency and loss hold values a preset overwrites, plus correlation and burst values it must
  // keep.
  s.Latency = {false, kLatencyRandom, 20, 40, 50, 25};
  s.Loss = {true, 999, kAmountFixedNumber, 2, 4};
  s.Duplication = {true, 30, kAmountFixedNumber};
  s.Reordering = {true, 40, 3};
  s.Corruption = {true, 5, kCorruptionBitErrorRate, "10", kBerPerMinute};
  s.Capture = {true, "/tmp/in.pcap", "/tmp/out.pcap", kWriteAppend, 128};
  s.Blocking = {true, "22"};
  s.MaxQueueSize = 100;
  s.LossResolution = 2000;
  return s;
}

// Checks each neighbouring pair with CompareRates; a table of zero or one entries counts as
// sorted.
bool IsSorted(const TShapingRateTable& rates) {
  for (std::size_t i = 1; i < rates.Count(); ++i) {
    if (CompareRates(rates[i - 1], rates[i]) > 0) return false;
  }
  return true;
}

TEST(PresetsTest, TheNinePresetsInDisplayOrder) {
  const std::vector<TPresetItem> expected = {
      {0, "3G, good signal", 850000, 420000, 90, 0},
      {0, "3G, average quality", 780000, 330000, 100, 0},
      {0, "3G, lossy conditions", 780000, 330000, 100, 1},
      {1, "Edge, good signal", 250000, 200000, 360, 0},
      {1, "Edge, average quality", 240000, 200000, 420, 0},
      {1, "Edge, lossy conditions", 240000, 200000, 420, 1},
      {2, "WiFi, good signal", 45000000, 40000000, 0, 0},
      {2, "WiFi, average quality", 40000000, 33000000, 0, 0},
      {2, "WiFi, lossy conditions", 40000000, 33000000, 0, 1},
  };
  // Three groups of three, in the order good, average, lossy. Only the lossy entries have 1 in the
  // last field, and the fifth field is the delay the preset sets, as the later tests show.
  EXPECT_EQ(BuiltInPresets(), expected);
}

TEST(PresetsTest, FindPresetMatchesTheExactName) {
  const TPresetItem* found = FindPreset("Edge, lossy conditions");
  ASSERT_NE(found, nullptr);
  // FindPreset returns a pointer into the list BuiltInPresets returns; the match is exact, so a
  // change of case, a trailing blank or an empty name finds nothing.
  EXPECT_EQ(found, &BuiltInPresets()[5]);
  EXPECT_EQ(FindPreset("edge, lossy conditions"), nullptr);
  EXPECT_EQ(FindPreset("Edge, lossy conditions "), nullptr);
  EXPECT_EQ(FindPreset(""), nullptr);
}

TEST(PresetsTest, EdgeGoodSignalOnAFreshStart) {
  TShapingRateTable rates = FreshTable();
  const std::size_t countBefore = rates.Count();
  TEmulationSettings settings = StartSettings();

  ApplyPreset(*FindPreset("Edge, good signal"), settings, rates);

  // No built-in rate has the preset's name, so one entry is added, and RateIndex points at it
  // after sorting.
  ASSERT_EQ(rates.Count(), countBefore + 1);
  EXPECT_TRUE(IsSorted(rates));
  ASSERT_GE(settings.RateIndex, 0);
  const TShapingRate& chosen = rates[static_cast<std::size_t>(settings.RateIndex)];
  EXPECT_EQ(chosen.Name, "Edge, good signal");
  EXPECT_EQ(RateToText(chosen), "250000:200000");

  TEmulationSettings expected = StartSettings();
  expected.RateIndex = settings.RateIndex;
  // The preset sets latency to fixed, with both delays at 360 and impact 100, but keeps
  // correlation 25. It turns loss off with impact 0 as a percentage but keeps the burst values 2
  // and 4.
  expected.Latency = {true, kLatencyFixed, 360, 360, 100, 25};
  expected.Loss = {false, 0, kAmountPercentage, 2, 4};
  EXPECT_EQ(settings, expected);
}

TEST(PresetsTest, EveryPresetSetsLatencyAndLoss) {
  struct Case {
    const char* Name;
    bool LatencyOn;
    std::int32_t Delay;
    bool LossOn;
    std::int32_t LossImpact;
  };
  const std::vector<Case> cases = {
      {"3G, good signal", true, 90, false, 0},      {"3G, average quality", true, 100, false, 0},
      {"3G, lossy conditions", true, 100, true, 10}, {"Edge, good signal", true, 360, false, 0},
      {"Edge, average quality", true, 420, false, 0}, {"Edge, lossy conditions", true, 420, true, 10},
      {"WiFi, good signal", false, 0, false, 0},     {"WiFi, average quality", false, 0, false, 0},
      {"WiFi, lossy conditions", false, 0, true, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TShapingRateTable rates = FreshTable();
    TEmulationSettings settings = StartSettings();
    const TPresetItem* preset = FindPreset(c.Name);
    ASSERT_NE(preset, nullptr);
    ApplyPreset(*preset, settings, rates);

    // Presets with no delay leave latency disabled at 0; the lossy ones turn loss on at impact 10.
    EXPECT_EQ(settings.Latency, (TLatencySettings{c.LatencyOn, kLatencyFixed, c.Delay, c.Delay, 100, 25}));
    EXPECT_EQ(settings.Loss, (TLossSettings{c.LossOn, c.LossImpact, kAmountPercentage, 2, 4}));
    const TShapingRate& chosen = rates[static_cast<std::size_t>(settings.RateIndex)];
    EXPECT_EQ(chosen.Name, c.Name);
    EXPECT_EQ(chosen.Incoming, preset->SpeedIn);
    EXPECT_EQ(chosen.Outgoing, preset->SpeedOut);
  }
}

TEST(PresetsTest, ApplyingTwiceAddsNothing) {
  TShapingRateTable rates = FreshTable();
  TEmulationSettings settings;
  const TPresetItem& preset = *FindPreset("WiFi, lossy conditions");
  ApplyPreset(preset, settings, rates);
  const TShapingRateTable afterFirst = rates;
  const TEmulationSettings settingsAfterFirst = settings;

  // A wrong index before the second call shows that the index is found again rather than kept.
  settings.RateIndex = 0;
  ApplyPreset(preset, settings, rates);
  EXPECT_EQ(rates, afterFirst);
  EXPECT_EQ(settings, settingsAfterFirst);
}

TEST(PresetsTest, AnEntryAlreadyBearingThePresetsNameIsSelectedUnchanged) {
  TShapingRateTable rates = FreshTable();
  // An entry named like the preset but with other speeds is selected as it is, and no second entry
  // is added.
  TShapingRate own("3G, good signal", "64000:32000");
  rates.Add(own);
  rates.Sort();
  const TShapingRateTable before = rates;
  TEmulationSettings settings;

  ApplyPreset(*FindPreset("3G, good signal"), settings, rates);
  EXPECT_EQ(rates, before);
  ASSERT_EQ(settings.RateIndex, rates.IndexOfName("3G, good signal"));
  EXPECT_EQ(rates[static_cast<std::size_t>(settings.RateIndex)], own);

  // Renamed away: the next application creates a fresh entry with the preset's speeds.
  rates[static_cast<std::size_t>(settings.RateIndex)].Name = "My 3G";
  ApplyPreset(*FindPreset("3G, good signal"), settings, rates);
  EXPECT_EQ(rates.Count(), before.Count() + 1);
  EXPECT_EQ(RateToText(rates[static_cast<std::size_t>(settings.RateIndex)]), "850000:420000");
}

}  // namespace
}  // namespace config
