/*
 * Tests the emulation settings: the defaults of TEmulationSettings, equality across every section,
 * how Clamp pulls each number back into its allowed range, and how bit error value texts are read
 * and judged. Most Clamp tests are tables run through ExpectClamp, which sets one field of the
 * defaults through an accessor that the FIELD macro builds, clamps, and then compares the whole
 * struct against defaults carrying only the expected value. The BerValueTest fixture sets
 * LC_NUMERIC to "C" for each test, so parsing results do not depend on the machine's locale. The
 * one locale-dependent test looks for an installed locale with a decimal comma and skips itself if
 * there is none.
 */
#include "config/EmulationSettings.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace config {
namespace {

// Extremes of int32: clamping must map them onto the range bounds, and the count parser must read
// them exactly while rejecting values one step beyond.
constexpr std::int32_t kIntMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();

// Sets one locale category for the lifetime of the object and puts the previous one back.
class ScopedLocale {
 public:
  // The current name is copied into previous_ before the second setlocale call, because the string
  // setlocale returns may be overwritten by the next call. If the requested locale is not
  // installed, setlocale returns null and leaves the locale as it was, so active_ is false.
  ScopedLocale(int category, const char* name)
      : category_(category),
        previous_(std::setlocale(category, nullptr)),
        active_(std::setlocale(category, name) != nullptr) {}
  // Restores the saved name even when activation failed; in that case the locale never changed, so
  // the restore does nothing harmful.
  ~ScopedLocale() { std::setlocale(category_, previous_.c_str()); }
  // Copying is deleted so that exactly one object restores the locale, and only once.
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

  // Lets a caller skip a locale that the system does not provide.
  bool active() const { return active_; }

 private:
  int category_;
  std::string previous_;
  bool active_;
};

// --- Defaults --------------------------------------------------------------------------------

TEST(EmulationSettingsTest, DefaultsAreWhatTheWindowsResetGives) {
  // A default-constructed value; every expectation below is a default that the Clamp tests also
  // rely on as a valid starting point.
  const TEmulationSettings s;
  EXPECT_EQ(s.Direction, 2);
  EXPECT_EQ(s.RateIndex, 0);
  EXPECT_EQ(s.Adapter, "");

  EXPECT_FALSE(s.Latency.Enabled);
  EXPECT_EQ(s.Latency.Kind, 0);
  EXPECT_EQ(s.Latency.DelayFrom, 100);
  EXPECT_EQ(s.Latency.DelayTo, 500);
  EXPECT_EQ(s.Latency.Impact, 100);
  EXPECT_EQ(s.Latency.Correlation, 0);

  EXPECT_FALSE(s.Loss.Enabled);
  EXPECT_EQ(s.Loss.Impact, 1);
  EXPECT_EQ(s.Loss.Type, 0);
  EXPECT_EQ(s.Loss.BurstLo, 1);
  EXPECT_EQ(s.Loss.BurstHi, 1);

  EXPECT_FALSE(s.Duplication.Enabled);
  EXPECT_EQ(s.Duplication.Impact, 1);
  EXPECT_EQ(s.Duplication.Type, 0);

  EXPECT_FALSE(s.Reordering.Enabled);
  EXPECT_EQ(s.Reordering.Impact, 1);
  EXPECT_EQ(s.Reordering.Gap, 1);

  EXPECT_FALSE(s.Corruption.Enabled);
  EXPECT_EQ(s.Corruption.Impact, 1);
  EXPECT_EQ(s.Corruption.Type, 0);
  EXPECT_EQ(s.Corruption.BerValue, "");
  EXPECT_EQ(s.Corruption.BerUnit, 0);

  EXPECT_FALSE(s.Capture.Enabled);
  EXPECT_EQ(s.Capture.Before, "");
  EXPECT_EQ(s.Capture.After, "");
  EXPECT_EQ(s.Capture.WriteMode, 0);
  EXPECT_EQ(s.Capture.SnapLen, 65535);

  EXPECT_FALSE(s.Blocking.Enabled);
  EXPECT_EQ(s.Blocking.PortList, "");

  EXPECT_EQ(s.MaxQueueSize, 10000);
  EXPECT_EQ(s.LossResolution, 1000);
  EXPECT_EQ(s.DuplicationResolution, 1000);
  EXPECT_EQ(s.ReorderingResolution, 1000);
}

// Each lambda changes one field in a different section, so operator== must compare every section
// for all of them to differ; the index in the trace names the change that failed.
TEST(EmulationSettingsTest, EqualityLooksIntoEverySection) {
  const TEmulationSettings base;
  std::vector<std::function<void(TEmulationSettings&)>> changes = {
      [](TEmulationSettings& s) { s.Adapter = "0"; },
      [](TEmulationSettings& s) { s.Latency.Enabled = true; },
      [](TEmulationSettings& s) { s.Loss.BurstHi = 2; },
      [](TEmulationSettings& s) { s.Duplication.Type = 1; },
      [](TEmulationSettings& s) { s.Reordering.Gap = 2; },
      [](TEmulationSettings& s) { s.Corruption.BerValue = "1"; },
      [](TEmulationSettings& s) { s.Capture.After = "/tmp/a.pcap"; },
      [](TEmulationSettings& s) { s.Blocking.PortList = "80"; },
      [](TEmulationSettings& s) { s.ReorderingResolution = 100; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    TEmulationSettings changed;
    changes[i](changed);
    EXPECT_NE(changed, base);
  }
}

// --- Clamp -----------------------------------------------------------------------------------

using FieldRef = std::function<std::int32_t&(TEmulationSettings&)>;
// Expands to two initializers: the field path as a string for the trace, and a lambda returning a
// reference to that field. For example, FIELD(Loss.Impact) gives "Loss.Impact" and s.Loss.Impact,
// so one table row can both write and read the field.
#define FIELD(path) #path, [](TEmulationSettings& s) -> std::int32_t& { return s.path; }

// One table row: the field, the value written into it, and the value Clamp must leave there.
struct ClampCase {
  const char* name;
  FieldRef field;
  std::int32_t input;
  std::int32_t expected;
};

// Sets one field of the defaults, clamps, and checks that field and that nothing else moved.
void ExpectClamp(const ClampCase& c) {
  // The trace reads, for example, "Loss.Impact = 1001", naming the failing row.
  SCOPED_TRACE(testing::Message() << c.name << " = " << c.input);
  TEmulationSettings settings;
  c.field(settings) = c.input;
  Clamp(settings);
  EXPECT_EQ(c.field(settings), c.expected);
  TEmulationSettings want;
  // want holds the defaults plus only the expected value. The whole-struct comparison therefore
  // catches Clamp moving any other field, and it only works because every default is already in
  // range.
  c.field(want) = c.expected;
  EXPECT_TRUE(settings == want) << "another field changed";
}

// The ranges checked here are: latency impact 1..100; both delays 0..60000; correlation 0..95;
// loss, duplication and reordering impacts, bursts and gap 1..1000; SnapLen 16..65535;
// MaxQueueSize 10..10000; resolutions 100..4294. The 1000 cap on the three impacts comes from
// their default resolution of 1000, not from a fixed limit.
TEST(EmulationSettingsTest, ClampBringsTrackBarsAndEditsIntoTheirRange) {
  const std::vector<ClampCase> cases = {
      {FIELD(Latency.Impact), 0, 1},
      {FIELD(Latency.Impact), 1, 1},
      {FIELD(Latency.Impact), 55, 55},
      {FIELD(Latency.Impact), 100, 100},
      {FIELD(Latency.Impact), 101, 100},
      {FIELD(Latency.DelayFrom), -1, 0},
      {FIELD(Latency.DelayFrom), 0, 0},
      {FIELD(Latency.DelayFrom), 60000, 60000},
      {FIELD(Latency.DelayFrom), 60001, 60000},
      {FIELD(Latency.DelayTo), kIntMin, 0},
      {FIELD(Latency.DelayTo), 1234, 1234},  // steps of 10 ms are not enforced
      {FIELD(Latency.DelayTo), kIntMax, 60000},
      {FIELD(Latency.Correlation), -5, 0},
      {FIELD(Latency.Correlation), 37, 37},
      {FIELD(Latency.Correlation), 95, 95},
      {FIELD(Latency.Correlation), 100, 95},
      {FIELD(Loss.Impact), 0, 1},
      {FIELD(Loss.Impact), 1000, 1000},
      {FIELD(Loss.Impact), 1001, 1000},
      {FIELD(Loss.BurstLo), 0, 1},
      {FIELD(Loss.BurstLo), 1001, 1000},
      {FIELD(Loss.BurstHi), -7, 1},
      {FIELD(Loss.BurstHi), 1000, 1000},
      {FIELD(Loss.BurstHi), 5000, 1000},
      {FIELD(Duplication.Impact), kIntMin, 1},
      {FIELD(Duplication.Impact), 999, 999},
      {FIELD(Duplication.Impact), kIntMax, 1000},
      {FIELD(Reordering.Impact), -1, 1},
      {FIELD(Reordering.Impact), 1001, 1000},
      {FIELD(Reordering.Gap), 0, 1},
      {FIELD(Reordering.Gap), 500, 500},
      {FIELD(Reordering.Gap), 1001, 1000},
      {FIELD(Corruption.Impact), 0, 1},
      {FIELD(Corruption.Impact), 1000, 1000},
      {FIELD(Corruption.Impact), 1001, 1000},
      {FIELD(Capture.SnapLen), 15, 16},
      {FIELD(Capture.SnapLen), 16, 16},
      {FIELD(Capture.SnapLen), 1501, 1501},  // steps of 8 bytes are not enforced
      {FIELD(Capture.SnapLen), 65536, 65535},
      {FIELD(MaxQueueSize), 9, 10},
      {FIELD(MaxQueueSize), 10, 10},
      {FIELD(MaxQueueSize), 10001, 10000},
      {FIELD(LossResolution), 99, 100},
      {FIELD(LossResolution), 0, 100},
      {FIELD(LossResolution), 4294, 4294},
      {FIELD(LossResolution), 4295, 4294},
      {FIELD(DuplicationResolution), -1, 100},
      {FIELD(DuplicationResolution), 2000, 2000},
      {FIELD(DuplicationResolution), kIntMax, 4294},
      {FIELD(ReorderingResolution), 1, 100},
      {FIELD(ReorderingResolution), 1000000, 4294},
  };
  for (const ClampCase& c : cases) ExpectClamp(c);
}

// Radio groups: anything below -1 becomes -1, and anything above the last button becomes the last
// button. Direction and Corruption.Type allow up to 2; Latency.Kind, Loss.Type and
// Duplication.Type allow up to 1.
TEST(EmulationSettingsTest, ClampKeepsRadioGroupsWithinNoChoiceAndTheirLastButton) {
  const std::vector<ClampCase> cases = {
      {FIELD(Direction), -2, -1},
      {FIELD(Direction), -1, -1},
      {FIELD(Direction), 0, 0},
      {FIELD(Direction), 2, 2},
      {FIELD(Direction), 3, 2},
      {FIELD(Direction), kIntMin, -1},
      {FIELD(Latency.Kind), -5, -1},
      {FIELD(Latency.Kind), 1, 1},
      {FIELD(Latency.Kind), 2, 1},
      {FIELD(Loss.Type), -1, -1},
      {FIELD(Loss.Type), 1, 1},
      {FIELD(Loss.Type), 9, 1},
      {FIELD(Duplication.Type), -3, -1},
      {FIELD(Duplication.Type), kIntMax, 1},
      {FIELD(Corruption.Type), -2, -1},
      {FIELD(Corruption.Type), 2, 2},
      {FIELD(Corruption.Type), 3, 2},
  };
  for (const ClampCase& c : cases) ExpectClamp(c);
}

// Combo boxes differ from radio groups: an index past the last item becomes -1 instead of the last
// item, so WriteMode 3 gives -1 while Corruption.Type 3 gives 2.
TEST(EmulationSettingsTest, ClampDropsAComboBoxIndexItDoesNotHave) {
  const std::vector<ClampCase> cases = {
      {FIELD(Capture.WriteMode), -2, -1},
      {FIELD(Capture.WriteMode), -1, -1},
      {FIELD(Capture.WriteMode), 0, 0},
      {FIELD(Capture.WriteMode), 2, 2},
      {FIELD(Capture.WriteMode), 3, -1},
      {FIELD(Capture.WriteMode), kIntMax, -1},
      {FIELD(Corruption.BerUnit), kIntMin, -1},
      {FIELD(Corruption.BerUnit), 1, 1},
      {FIELD(Corruption.BerUnit), 2, 2},
      {FIELD(Corruption.BerUnit), 3, -1},
      // The rate table's length is unknown here, so only indexes below "none" are dropped.
      {FIELD(RateIndex), -2, -1},
      {FIELD(RateIndex), kIntMin, -1},
      {FIELD(RateIndex), -1, -1},
      {FIELD(RateIndex), 7, 7},
      {FIELD(RateIndex), kIntMax, kIntMax},
  };
  for (const ClampCase& c : cases) ExpectClamp(c);
}

#undef FIELD

// Each resolution is clamped to 100..4294 first, and the matching impact is then capped at the
// clamped value. For example, {10000, 5000}: the resolution becomes 4294, then the impact 5000
// becomes 4294. In {50, 500}, the resolution is raised to 100 and the impact drops to 100. In
// {100, 0}, the impact is raised to its floor of 1.
TEST(EmulationSettingsTest, ClampMeasuresImpactsAgainstTheClampedResolution) {
  struct Case {
    std::int32_t resolution;
    std::int32_t impact;
    std::int32_t expectedResolution;
    std::int32_t expectedImpact;
  };
  const std::vector<Case> cases = {
      {10000, 5000, 4294, 4294},
      {10000, 4000, 4294, 4000},
      {50, 500, 100, 100},
      {50, 80, 100, 80},
      {200, 300, 200, 200},
      {2000, 1500, 2000, 1500},
      {100, 0, 100, 1},
  };
  // All three resolution and impact pairs get the same input, so one row checks loss, duplication
  // and reordering together.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "resolution " << c.resolution << ", impact " << c.impact);
    TEmulationSettings s;
    s.LossResolution = c.resolution;
    s.Loss.Impact = c.impact;
    s.DuplicationResolution = c.resolution;
    s.Duplication.Impact = c.impact;
    s.ReorderingResolution = c.resolution;
    s.Reordering.Impact = c.impact;
    Clamp(s);
    EXPECT_EQ(s.LossResolution, c.expectedResolution);
    EXPECT_EQ(s.Loss.Impact, c.expectedImpact);
    EXPECT_EQ(s.DuplicationResolution, c.expectedResolution);
    EXPECT_EQ(s.Duplication.Impact, c.expectedImpact);
    EXPECT_EQ(s.ReorderingResolution, c.expectedResolution);
    EXPECT_EQ(s.Reordering.Impact, c.expectedImpact);
  }
}

// Loss resolution 200 caps loss impact 2500 down to 200. Duplication resolution 3000 keeps 2500.
// Reordering keeps its default resolution of 1000, so its impact drops to 1000.
TEST(EmulationSettingsTest, ClampUsesEachImpactsOwnResolution) {
  TEmulationSettings s;
  s.LossResolution = 200;
  s.DuplicationResolution = 3000;
  s.Loss.Impact = 2500;
  s.Duplication.Impact = 2500;
  s.Reordering.Impact = 2500;
  Clamp(s);
  EXPECT_EQ(s.Loss.Impact, 200);
  EXPECT_EQ(s.Duplication.Impact, 2500);
  EXPECT_EQ(s.Reordering.Impact, 1000);
}

// Clamp handles each field alone. BurstLo 1500 is capped to 1000 but still stays above BurstHi 20,
// DelayFrom 900 stays above DelayTo, and texts are neither trimmed nor checked.
TEST(EmulationSettingsTest, ClampKeepsTheBurstOrderTheTextsAndTheSwitches) {
  TEmulationSettings s;
  s.Adapter = " 3 ";
  s.Latency.Enabled = true;
  s.Latency.DelayFrom = 900;  // above DelayTo: the engine orders them
  s.Loss.Enabled = true;
  s.Loss.BurstLo = 1500;
  s.Loss.BurstHi = 20;
  s.Corruption.BerValue = "abc";
  s.Capture.Before = "relative/before.pcap";
  s.Capture.After = "";
  s.Blocking.PortList = "80,,x-";
  // The expected result is the input with only BurstLo lowered, so any other change fails the
  // whole-struct comparison.
  TEmulationSettings want = s;
  want.Loss.BurstLo = 1000;
  Clamp(s);
  EXPECT_TRUE(s == want);
  EXPECT_EQ(s.Loss.BurstLo, 1000);
  EXPECT_EQ(s.Loss.BurstHi, 20);
  EXPECT_EQ(s.Latency.DelayFrom, 900);
  EXPECT_EQ(s.Adapter, " 3 ");
  EXPECT_EQ(s.Blocking.PortList, "80,,x-");
}

// The defaults pass through Clamp unchanged. Then kNoChoice in radio groups and combo boxes, and
// values sitting exactly on bounds, also survive unchanged.
TEST(EmulationSettingsTest, ClampLeavesValidSettingsAlone) {
  TEmulationSettings s;
  Clamp(s);
  EXPECT_TRUE(s == TEmulationSettings());

  s.Direction = kNoChoice;
  s.RateIndex = kNoChoice;
  s.Latency.Kind = kNoChoice;
  s.Capture.WriteMode = kNoChoice;
  s.Loss.Impact = 4294;
  s.LossResolution = 4294;
  s.Capture.SnapLen = 16;
  const TEmulationSettings before = s;
  Clamp(s);
  EXPECT_TRUE(s == before);
}

// --- The bit error value field ---------------------------------------------------------------

// Number texts depend on LC_NUMERIC; every test here starts from "C".
class BerValueTest : public ::testing::Test {
 protected:
  // Built before each test body and destroyed after it, so LC_NUMERIC returns to the process's
  // earlier setting between tests.
  ScopedLocale numeric_{LC_NUMERIC, "C"};
};

// The text, with whitespace around it, must be exactly one decimal int32 with at most one sign.
// Anything else yields 0: a trailing character, hex, a fraction, an exponent, overflow, or an
// embedded NUL. For example, "2147483647" reads as kIntMax, but "2147483648" gives 0.
TEST_F(BerValueTest, CountReadsADecimalInteger) {
  struct Case {
    std::string_view text;
    std::int32_t expected;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"1", 1},
      {"10000", 10000},
      {"10001", 10001},
      {" 5 ", 5},
      {"\t42\r\n", 42},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"2147483647", kIntMax},
      {"-2147483648", kIntMin},
      {"2147483648", 0},
      {"-2147483649", 0},
      {"99999999999999999999", 0},
      {"abc", 0},
      {"", 0},
      {"   ", 0},
      {"5x", 0},
      {"0x10", 0},
      {"1 2", 0},
      {"1.0", 0},
      {"1e3", 0},
      {"+", 0},
      {"-", 0},
      {"+-5", 0},
      {"--5", 0},
      {"- 5", 0},
      {"nan", 0},
      {"inf", 0},
      {std::string_view("5\0", 2), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
    EXPECT_EQ(BerCountFromText(c.text), c.expected);
  }
}

// A decimal number with an optional fraction and exponent, with whitespace allowed around it. Hex
// forms, nan, inf, out-of-range values such as "1e999", partial parses, and an embedded NUL all
// give 0.
TEST_F(BerValueTest, RatioReadsADecimalNumber) {
  struct Case {
    std::string_view text;
    double expected;
  };
  const std::vector<Case> cases = {
      {"1E-7", 1e-7},
      {"10e-7", 1e-6},
      {"0.5", 0.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"0", 0.0},
      {"1", 1.0},
      {" 2.5e+3\t", 2500.0},
      {"-0.25", -0.25},
      {"+1e-9", 1e-9},
      {"abc", 0.0},
      {"", 0.0},
      {" ", 0.0},
      {"5x", 0.0},
      {"0x10", 0.0},
      {"0x1p-3", 0.0},
      {"nan", 0.0},
      {"NAN", 0.0},
      {"inf", 0.0},
      {"-Infinity", 0.0},
      {"1e999", 0.0},
      {"0,5", 0.0},  // a comma is no decimal point in "C"
      {"1e", 0.0},
      {"e5", 0.0},
      {"1 e-7", 0.0},
      {"1..5", 0.0},
      {std::string_view("0.5\0", 4), 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
    EXPECT_DOUBLE_EQ(BerRatioFromText(c.text), c.expected);
  }
}

// Tries the candidates in order and tests only the first one that is installed and uses a comma as
// its decimal point. There, "0,5" reads as 0.5 and "0.5" gives 0, showing that both reading and
// validation follow LC_NUMERIC.
TEST_F(BerValueTest, RatioFollowsTheLocalesDecimalPoint) {
  const char* const candidates[] = {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8",
                                    "nl_NL.UTF-8", "es_ES.UTF-8", "it_IT.UTF-8", "ru_RU.UTF-8",
                                    "pt_BR.UTF-8", "pl_PL.UTF-8", "sv_SE.UTF-8"};
  for (const char* name : candidates) {
    // Declared inside the loop, so a rejected candidate goes back to the fixture's "C" before the
    // next candidate is tried.
    ScopedLocale numeric(LC_NUMERIC, name);
    // A locale that loads may still use a period, so its decimal_point is checked as well.
    if (!numeric.active() || std::string_view(std::localeconv()->decimal_point) != ",") continue;
    SCOPED_TRACE(name);
    EXPECT_DOUBLE_EQ(BerRatioFromText("0,5"), 0.5);
    EXPECT_DOUBLE_EQ(BerRatioFromText("1,5E-7"), 1.5e-7);
    EXPECT_DOUBLE_EQ(BerRatioFromText("0.5"), 0.0);
    EXPECT_TRUE(IsValidBerValue(kCorruptionBitErrorRatio, "0,001"));
    EXPECT_FALSE(IsValidBerValue(kCorruptionBitErrorRatio, "0.001"));
    // Stops after the first suitable locale; reaching the skip means no candidate qualified.
    return;
  }
  GTEST_SKIP() << "no locale with a decimal comma is installed";
}

// A bit error rate must be a count from 1 to 10000. A ratio must lie strictly between 0 and 1.
// Percentage, kNoChoice and an unknown type such as 7 accept any text, including an empty one.
TEST_F(BerValueTest, ValidityDependsOnTheCorruptionType) {
  struct Case {
    std::int32_t type;
    std::string_view text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {kCorruptionBitErrorRate, "0", false},
      {kCorruptionBitErrorRate, "1", true},
      {kCorruptionBitErrorRate, " 250 ", true},
      {kCorruptionBitErrorRate, "10000", true},
      {kCorruptionBitErrorRate, "10001", false},
      {kCorruptionBitErrorRate, "-5", false},
      {kCorruptionBitErrorRate, "1E-7", false},
      {kCorruptionBitErrorRate, "abc", false},
      {kCorruptionBitErrorRate, "", false},
      {kCorruptionBitErrorRate, "5x", false},
      {kCorruptionBitErrorRate, "0x10", false},
      {kCorruptionBitErrorRate, "4294967297", false},  // wraps to 1 if read past 32 bits
      {kCorruptionBitErrorRatio, "1E-7", true},
      {kCorruptionBitErrorRatio, "10e-7", true},
      {kCorruptionBitErrorRatio, "0.5", true},
      {kCorruptionBitErrorRatio, "0.999999", true},
      {kCorruptionBitErrorRatio, "0", false},
      {kCorruptionBitErrorRatio, "1", false},
      {kCorruptionBitErrorRatio, "-0.5", false},
      {kCorruptionBitErrorRatio, "2", false},
      {kCorruptionBitErrorRatio, "abc", false},
      {kCorruptionBitErrorRatio, "", false},
      {kCorruptionBitErrorRatio, "nan", false},
      {kCorruptionBitErrorRatio, "inf", false},
      {kCorruptionBitErrorRatio, "0x0.8p0", false},
      {kCorruptionPercentage, "", true},
      {kCorruptionPercentage, "abc", true},
      {kCorruptionPercentage, "0", true},
      {kNoChoice, "abc", true},
      {7, "", true},
  };
  // The trace shows the type and the quoted text of the failing row.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << ", \"" << c.text << '"');
    EXPECT_EQ(IsValidBerValue(c.type, c.text), c.valid);
  }
}

}  // namespace
}  // namespace config
