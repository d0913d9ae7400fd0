/*
 * Tests how the engine copies TEmulationSettings into its params and rate counters, one section at
 * a time, through the fixture's Apply. The fixture adds three rates to the table. ApplyError turns
 * a thrown platform::Error into its text, and Params takes a copy of the engine params under
 * ParamsLock. The cases check the conversion of rates to bytes per second, that a failing section
 * stops a full apply after earlier sections have already been written, and which fields each
 * section writes.
 */
#include <functional>
#include <regex>

#include "tests/engine/EngineFixture.h"

namespace engine_test {
namespace {

class ApplySettingsTest : public EngineTest {
 protected:
  ApplySettingsTest() {
    // Rate texts are "in:out" in bits per second, or a single value that applies to both
    // directions. The test divides each by 8.
    rates.Add(config::TShapingRate("Split", "30000:60000"));
    rates.Add(config::TShapingRate("Odd", "12345"));
    rates.Add(config::TShapingRate("OutOnly", "Unlimited:64000"));
    rates.Sort();
  }

  // The text of the failure, or "" when the apply succeeded.
  std::string ApplyError(engine::TSettingsSection section) {
    try {
      Apply(section);
    } catch (const platform::Error& error) {
      // Only platform::Error is turned into text; any other exception leaves the test.
      return error.what();
    }
    return "";
  }

  // A copy taken under the lock, so every check reads one consistent snapshot.
  engine::TEmulationParams Params() {
    platform::ScopedLock params(engine.ParamsLock);
    return engine.Params;
  }
};

// 30000/8 = 3750 and 60000/8 = 7500. 12345/8 = 1543.125 is truncated to 1543. "Unlimited" is
// stored as 0.
TEST_F(ApplySettingsTest, RateIsStoredInBytesPerSecond) {
  struct Case {
    const char* Name;
    std::int32_t In, Out;
  };
  for (const Case& k : {Case{"Split", 3750, 7500}, Case{"Odd", 1543, 1543}, Case{"OutOnly", 0, 8000},
                        Case{"Unlimited", 0, 0}}) {
    SCOPED_TRACE(k.Name);
    SetRate(k.Name);
    Apply(engine::ssRate);
    const auto c = Counters();
    EXPECT_EQ(c.RateIn, k.In);
    EXPECT_EQ(c.RateOut, k.Out);
  }
}

TEST_F(ApplySettingsTest, RateOutsideTheTableFailsBeforeAnythingElseIsApplied) {
  SetRate("Split");
  settings.Direction = config::kDirectionIncoming;
  Apply();
  // -1, one past the last index, and a far index are each tried with the rate section alone and
  // with a full apply.
  for (int index : {-1, static_cast<int>(rates.Count()), 1000}) {
    for (engine::TSettingsSection section : {engine::ssRate, engine::ssAll}) {
      SCOPED_TRACE(testing::Message() << "index " << index << ", section " << section);
      settings.RateIndex = index;
      settings.Direction = config::kDirectionOutgoing;
      settings.Loss.Enabled = true;
      EXPECT_EQ(ApplyError(section), "Unable to set the transfer rate");
      // The direction and loss changed above must stay as the earlier apply left them: incoming
      // (0), loss off, and the "Split" input rate of 3750.
      const auto params = Params();
      EXPECT_EQ(params.Direction, 0);
      EXPECT_FALSE(params.LossEnabled);
      EXPECT_EQ(Counters().RateIn, 3750);
    }
  }
  // Any impairment page's own apply takes the direction along.
  EXPECT_EQ(ApplyError(engine::ssLoss), "");
  // The loss section writes the direction and loss values without checking the out-of-range rate
  // index.
  EXPECT_EQ(Params().Direction, 1);
  EXPECT_TRUE(Params().LossEnabled);
}

TEST_F(ApplySettingsTest, LossBoundsAreOrderedAndTheBurstIsResetOnlyByTheLossSection) {
  settings.Loss.Enabled = true;
  settings.Loss.Impact = 40;
  settings.Loss.Type = config::kAmountFixedNumber;
  settings.Loss.BurstLo = 7;
  settings.Loss.BurstHi = 3;
  Apply();
  auto params = Params();
  // A burst given as 7..3 is stored in order as 3..7. kAmountFixedNumber is stored as loss type 1.
  EXPECT_EQ(params.LossBurstLo, 3);
  EXPECT_EQ(params.LossBurstHi, 7);
  EXPECT_EQ(params.LossValue, 40);
  EXPECT_EQ(params.LossType, 1);

  {
    // LossBurstLeft is a counter kept under RateLock, not ParamsLock.
    platform::ScopedLock lock(engine.RateLock);
    engine.Counters.LossBurstLeft = 5;
  }
  Apply(engine::ssLatency);
  EXPECT_EQ(Counters().LossBurstLeft, 5);
  Apply(engine::ssLoss);
  // Only the loss section resets the remaining burst to 0; the latency apply above left it at 5.
  EXPECT_EQ(Counters().LossBurstLeft, 0);
}

TEST_F(ApplySettingsTest, EachSectionCopiesOnlyItsOwnControls) {
  settings.LossResolution = 2000;
  settings.Latency.Enabled = true;
  settings.Latency.Kind = config::kLatencyRandom;
  settings.Latency.DelayFrom = 30;
  settings.Latency.DelayTo = 10;
  settings.Latency.Impact = 70;
  settings.Latency.Correlation = 35;
  settings.Duplication.Enabled = true;
  settings.Duplication.Impact = 12;
  settings.Reordering.Enabled = true;
  settings.Reordering.Impact = 5;
  settings.Reordering.Gap = 9;
  Apply(engine::ssLatency);
  auto params = Params();
  EXPECT_TRUE(params.LatencyEnabled);
  EXPECT_EQ(params.LatencyKind, 1);
  // The delays stay as given (30 then 10), unlike the loss burst, which is reordered.
  EXPECT_EQ(params.DelayFrom, 30);
  EXPECT_EQ(params.DelayTo, 10);
  EXPECT_EQ(params.LatencyImpact, 70);
  // A correlation of 35 percent is stored as the fraction 0.35. The loss resolution travels with
  // the latency section.
  EXPECT_DOUBLE_EQ(params.LatencyCorrelation, 0.35);
  EXPECT_EQ(params.LossResolution, 2000);
  EXPECT_FALSE(params.DuplicationEnabled);
  EXPECT_FALSE(params.ReorderingEnabled);

  Apply(engine::ssReordering);
  params = Params();
  EXPECT_TRUE(params.ReorderingEnabled);
  EXPECT_EQ(params.ReorderingValue, 5);
  EXPECT_EQ(params.ReorderingGap, 9);
  EXPECT_FALSE(params.DuplicationEnabled);
}

TEST_F(ApplySettingsTest, BadPortListAppliedAloneKeepsThePreviousList) {
  settings.Blocking.Enabled = true;
  settings.Blocking.PortList = "80, 443";
  Apply(engine::ssPortBlocking);

  settings.Blocking.Enabled = false;
  // Turning the flag off together with a bad list checks that neither the flag nor the list from
  // the first apply changes.
  settings.Blocking.PortList = "81, abc, 82";
  std::string parserMessage;
  try {
    selection::TPortBlocking scratch;
    // The expected text comes from the parser itself, so the test does not depend on its wording.
    scratch.SetPortListText(settings.Blocking.PortList);
  } catch (const platform::Error& error) {
    parserMessage = error.what();
  }
  ASSERT_FALSE(parserMessage.empty());
  EXPECT_EQ(ApplyError(engine::ssPortBlocking), parserMessage);
  const auto params = Params();
  EXPECT_TRUE(params.PortBlocking.Enabled);
  EXPECT_EQ(params.PortBlocking.PortList.size(), 2u);
  EXPECT_TRUE(params.PortBlocking.PortList.contains(80));
  EXPECT_TRUE(params.PortBlocking.PortList.contains(443));
}

TEST_F(ApplySettingsTest, BadPortListInAFullApplyKeepsTheFlagAndTheItemsBeforeTheBadOne) {
  settings.Blocking.Enabled = false;
  settings.Blocking.PortList = "80";
  Apply();
  settings.Blocking.Enabled = true;
  settings.Blocking.PortList = "81, 82, abc, 83";
  EXPECT_NE(ApplyError(engine::ssAll), "");
  const auto params = Params();
  // A full apply has already set the flag and added 81 and 82 before it hits "abc". 83 is never
  // added.
  EXPECT_TRUE(params.PortBlocking.Enabled);
  EXPECT_EQ(params.PortBlocking.PortList.size(), 2u);
  EXPECT_TRUE(params.PortBlocking.PortList.contains(81));
  EXPECT_TRUE(params.PortBlocking.PortList.contains(82));
}

TEST_F(ApplySettingsTest, ChoiceOutsideItsListIsAnAssertionFailureThatEndsTheApply) {
  struct Case {
    const char* Message;
    std::function<void(config::TEmulationSettings&)> Break;
    // What the sections before the failing one wrote.
    std::function<bool(const engine::TEmulationParams&)> AppliedBefore;
  };
  // The failing cases are listed in the order the sections are applied. Each AppliedBefore checks
  // values written by the sections that come before the broken one.
  const std::vector<Case> cases = {
      {"Unable to set the transfer direction", [](config::TEmulationSettings& s) { s.Direction = 3; },
       [](const engine::TEmulationParams&) { return true; }},
      {"Wrong latency kind", [](config::TEmulationSettings& s) { s.Latency.Kind = 2; },
       [](const engine::TEmulationParams& p) { return p.Direction == 1 && p.LatencyEnabled; }},
      {"Wrong loss type", [](config::TEmulationSettings& s) { s.Loss.Type = -1; },
       [](const engine::TEmulationParams& p) { return p.LatencyKind == 1 && p.LossValue == 33; }},
      {"Wrong duplication type", [](config::TEmulationSettings& s) { s.Duplication.Type = 2; },
       [](const engine::TEmulationParams& p) { return p.LossBurstHi == 4; }},
      {"Assertion failure", [](config::TEmulationSettings& s) { s.Corruption.Type = config::kNoChoice; },
       [](const engine::TEmulationParams& p) { return p.ReorderingEnabled && p.CorruptionEnabled; }},
      {"Assertion failure",
       [](config::TEmulationSettings& s) {
         s.Corruption.Type = config::kCorruptionBitErrorRate;
         s.Corruption.BerUnit = 3;
       },
       [](const engine::TEmulationParams& p) { return p.CorruptionMode == 1 && p.BerCount == 25; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Message);
    // Each case starts from default settings, fully applied, so no case sees what an earlier case
    // wrote.
    settings = config::TEmulationSettings{};
    Apply();
    settings.Direction = config::kDirectionOutgoing;
    settings.Latency.Enabled = true;
    settings.Latency.Kind = config::kLatencyRandom;
    settings.Loss.Impact = 33;
    settings.Loss.BurstHi = 4;
    settings.Reordering.Enabled = true;
    settings.Corruption.Enabled = true;
    settings.Corruption.BerValue = "25";
    settings.Blocking.Enabled = true;  // the last section: never reached
    k.Break(settings);
    const std::string message = ApplyError(engine::ssAll);
    // The message must name the failure followed by " (GUI.MainView, line N)".
    const std::regex shape(std::string(k.Message) + R"( \(GUI\.MainView, line [0-9]+\))");
    EXPECT_TRUE(std::regex_match(message, shape)) << message;
    const auto params = Params();
    EXPECT_TRUE(k.AppliedBefore(params));
    // Port blocking is applied last, so its flag stays off after every failure.
    EXPECT_FALSE(params.PortBlocking.Enabled);
  }
}

TEST_F(ApplySettingsTest, CorruptionValueTextIsReadByTheChosenKind) {
  struct Case {
    std::int32_t Type;
    const char* Text;
    std::int32_t Count;
    double Ratio;
  };
  for (const Case& k : {Case{config::kCorruptionBitErrorRate, "abc", 0, 0}, Case{config::kCorruptionBitErrorRate, "25", 25, 0},
                        Case{config::kCorruptionBitErrorRatio, "abc", 0, 0},
                        Case{config::kCorruptionBitErrorRatio, "1e-6", 0, 1e-6}}) {
    SCOPED_TRACE(testing::Message() << k.Type << " " << k.Text);
    {
      platform::ScopedLock params(engine.ParamsLock);
      // BerRatio gets the same value for the same reason.
      engine.Params.BerCount = -7;  // so that a written 0 shows
      engine.Params.BerRatio = -7;
    }
    settings.Corruption.Enabled = true;
    settings.Corruption.Type = k.Type;
    settings.Corruption.BerValue = k.Text;
    settings.Corruption.BerUnit = config::kBerPerMinute;
    Apply(engine::ssCorruption);
    const auto params = Params();
    EXPECT_EQ(params.CorruptionMode, k.Type);
    if (k.Type == config::kCorruptionBitErrorRate) {
      // Under the bit error rate, "abc" is read as 0 and "25" as 25, and the unit is copied along
      // with the count.
      EXPECT_EQ(params.BerCount, k.Count);
      EXPECT_EQ(params.BerUnit, config::kBerPerMinute);
    } else {
      // Under the bit error ratio, "abc" is read as 0 and "1e-6" as 1e-6.
      EXPECT_DOUBLE_EQ(params.BerRatio, k.Ratio);
    }
  }
}

}  // namespace
}  // namespace engine_test
