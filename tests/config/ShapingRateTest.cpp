/*
 * Exercises the shaping-rate model: parsing and validating rate text, the stored and displayed
 * texts, the sum-then-name ordering, and the table that holds the built-in and user rates. Parsed
 * values are plain int32 bits per second, and 0 means unlimited. RateToText is the locale-free
 * form that ParseRateText reads back, while FormatBitRate and RateToDisplayText follow LC_NUMERIC.
 * Name ordering follows LC_CTYPE and LC_COLLATE, so the fixture pins all three categories to "C"
 * and individual tests switch them through ScopedLocale.
 */
#include "config/ShapingRate.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace config {
namespace {

// Sets one locale category for the lifetime of the object and puts the previous one back.
class ScopedLocale {
 public:
  // The previous name is captured before the new locale is set. active_ is false when the
  // requested locale is not installed, and in that case the category is left unchanged.
  ScopedLocale(int category, const char* name)
      : category_(category),
        previous_(std::setlocale(category, nullptr)),
        active_(std::setlocale(category, name) != nullptr) {}
  // Restores whatever was in force at construction, even if setting the new locale failed.
  ~ScopedLocale() { std::setlocale(category_, previous_.c_str()); }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

  bool active() const { return active_; }

 private:
  int category_;
  // Held as a std::string because the pointer setlocale returns may be overwritten by the next
  // setlocale call.
  std::string previous_;
  bool active_;
};

// Texts and name order depend on the process locale; every test here starts from "C".
class ShapingRateTest : public ::testing::Test {
 protected:
  // Members are constructed in declaration order and destroyed in reverse, so each category is
  // restored after the test body finishes.
  ScopedLocale numeric_{LC_NUMERIC, "C"};
  ScopedLocale ctype_{LC_CTYPE, "C"};
  ScopedLocale collate_{LC_COLLATE, "C"};
};

// Builds a rate directly, bypassing the text parser. Tests can therefore set limits the parser
// would reject or names it would never see.
TShapingRate Rate(std::string name, std::int32_t incoming, std::int32_t outgoing) {
  TShapingRate rate;
  rate.Name = std::move(name);
  rate.Incoming = incoming;
  rate.Outgoing = outgoing;
  return rate;
}

// Reduces a comparator result to -1, 0 or 1, because CompareRates only promises the sign.
int Sign(int value) { return (value > 0) - (value < 0); }

std::vector<std::string> Names(const TShapingRateTable& table) {
  std::vector<std::string> names;
  for (const TShapingRate& rate : table) names.push_back(rate.Name);
  return names;
}

struct TBuiltIn {
  const char* Name;
  std::int32_t Bits;
};

// The order and values AddBuiltInRates produces before any sort. "Unlimited" is last, with 0 for
// both directions.
const std::vector<TBuiltIn> kExpectedBuiltIns = {
    {"14.4 Kbps (modem)", 14400},
    {"33.6 Kbps (modem)", 33600},
    {"48.0 Kbps (modem)", 48000},
    {"56.0 Kbps (modem)", 56000},
    {"64 Kbps (single channel ISDN)", 64000},
    {"128 Kbps (dual channel ISDN)", 128000},
    {"256 Kbps (DSL, Frame Relay)", 256000},
    {"384 Kbps (DSL)", 384000},
    {"768 Kbps (DSL)", 768000},
    {"1.5 Mbps (T1, DSL, Cable modem)", 1500000},
    {"2 Mbps (DSL, cable modem)", 2000000},
    {"10 Mbps (DSL, cable modem, LAN)", 10000000},
    {"Unlimited", 0},
};

// --- ParseRateText ---------------------------------------------------------------------------

TEST(ParseRateTextTest, AcceptsSingleDualAndUnlimitedValues) {
  struct Case {
    std::string_view text;
    std::int32_t incoming;
    std::int32_t outgoing;
  };
  // A single value sets both directions. "a:b" sets incoming then outgoing. Blanks around values,
  // a leading '+' and leading zeros are accepted, and "unlimited" in any case maps to 0.
  const std::vector<Case> cases = {
      {"7000", 7000, 7000},
      {"1200", 1200, 1200},
      {"1000000000", 1000000000, 1000000000},
      {"30000:60000", 30000, 60000},
      {" 30000 : 60000 ", 30000, 60000},
      {"\t64000\r\n", 64000, 64000},
      {"+7000", 7000, 7000},
      {"007000", 7000, 7000},
      {"unlimited", 0, 0},
      {"Unlimited", 0, 0},
      {"UNLIMITED:64000", 0, 64000},
      {"64000: uNlImItEd ", 64000, 0},
      {"Unlimited:Unlimited", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    // -1 is not a value the parser produces, so an untouched output would be visible.
    std::int32_t incoming = -1;
    std::int32_t outgoing = -1;
    ParseRateText(c.text, incoming, outgoing);
    EXPECT_EQ(incoming, c.incoming);
    EXPECT_EQ(outgoing, c.outgoing);
  }
}

TEST(ParseRateTextTest, RejectsWithTheUsersMessage) {
  const std::string range = ". Must be between 1200 and 1000000000.";
  struct Case {
    std::string_view text;
    std::string message;
  };
  // Range errors and format errors are distinguished. A syntactically valid int32 outside
  // 1200..1000000000 is a value error. Anything that is not a whole decimal int32 is a format
  // error. With too many parts, "1:2:3" fails on its first value's range before the extra part is
  // seen.
  const std::vector<Case> cases = {
      {"1199", "Invalid rate value: 1199" + range},
      {"1000000001", "Invalid rate value: 1000000001" + range},
      // The value message quotes the trimmed value, the format message the text as entered.
      {"  1199  ", "Invalid rate value: 1199" + range},
      {"abc:5000", "Invalid rate format: abc:5000"},
      {" abc ", "Invalid rate format:  abc "},
      {"64000:2:3", "Invalid rate format: 64000:2:3"},
      {"1:2:3", "Invalid rate value: 1" + range},
      {"5000:1199", "Invalid rate value: 1199" + range},
      {"0", "Invalid rate value: 0" + range},
      {"-5000", "Invalid rate value: -5000" + range},
      {"2147483647", "Invalid rate value: 2147483647" + range},
      {"-2147483648", "Invalid rate value: -2147483648" + range},
      // Beyond a signed 32-bit integer: not an integer at all.
      {"2147483648", "Invalid rate format: 2147483648"},
      {"-2147483649", "Invalid rate format: -2147483649"},
      {"99999999999999999999", "Invalid rate format: 99999999999999999999"},
      {"", "Invalid rate format: "},
      {"   ", "Invalid rate format:    "},
      {":", "Invalid rate format: :"},
      {"64000:", "Invalid rate format: 64000:"},
      {":64000", "Invalid rate format: :64000"},
      {"+", "Invalid rate format: +"},
      {"+-7000", "Invalid rate format: +-7000"},
      {"7 000", "Invalid rate format: 7 000"},
      {"7000.5", "Invalid rate format: 7000.5"},
      {"1e6", "Invalid rate format: 1e6"},
      {"0x2000", "Invalid rate format: 0x2000"},
      {"Unlimited2", "Invalid rate format: Unlimited2"},
      {"64 kbit/s", "Invalid rate format: 64 kbit/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    std::int32_t incoming = -1;
    std::int32_t outgoing = -1;
    try {
      ParseRateText(c.text, incoming, outgoing);
      // Reached only if no exception escaped, meaning the bad text was accepted.
      ADD_FAILURE() << "accepted";
    } catch (const EShapingRateFormat& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    // A failed parse leaves the caller's values alone, even when the incoming half was good.
    EXPECT_EQ(incoming, -1);
    EXPECT_EQ(outgoing, -1);
  }
}

TEST(ParseRateTextTest, ErrorIsAPlatformErrorForTheWindow) {
  std::int32_t incoming = 0;
  std::int32_t outgoing = 0;
  // EShapingRateFormat is caught here as platform::Error, so code that catches platform::Error
  // also receives parse failures.
  EXPECT_THROW(ParseRateText("fast", incoming, outgoing), platform::Error);
}

TEST(ParseRateTextTest, EmbeddedNulIsNotABlank) {
  std::int32_t incoming = 0;
  std::int32_t outgoing = 0;
  // A five-byte string whose last byte is NUL. The trimming does not treat NUL as whitespace, so
  // the text is rejected rather than read as "7000".
  const std::string text("7000\0", 5);
  EXPECT_THROW(ParseRateText(text, incoming, outgoing), EShapingRateFormat);
}

// --- TShapingRate ----------------------------------------------------------------------------

TEST(TShapingRateTest, KeepsTheNameAsGivenAndParsesTheRate) {
  // Only the rate text is trimmed. The name keeps its surrounding spaces, and "Unlimited" is
  // accepted as one half.
  const TShapingRate rate("  My uplink  ", " 30000 : Unlimited ");
  EXPECT_EQ(rate.Name, "  My uplink  ");
  EXPECT_EQ(rate.Incoming, 30000);
  EXPECT_EQ(rate.Outgoing, 0);
}

TEST(TShapingRateTest, BadRateTextThrows) {
  try {
    TShapingRate rate("Modem", "14.4k");
    ADD_FAILURE() << "accepted";
  } catch (const EShapingRateFormat& e) {
    // The message quotes the text as entered.
    EXPECT_STREQ(e.what(), "Invalid rate format: 14.4k");
  }
}

TEST(IsUnlimitedTest, OnlyTheExactName) {
  struct Case {
    TShapingRate rate;
    bool unlimited;
  };
  // Exactly one spelling matches. Case changes, spaces on either side and the empty name all fail,
  // whatever the limits are.
  const std::vector<Case> cases = {
      {Rate("Unlimited", 0, 0), true},
      // Decided by name alone: the dialog protects the row, whatever its limits say.
      {Rate("Unlimited", 64000, 64000), true},
      {Rate("unlimited", 0, 0), false},
      {Rate("UNLIMITED", 0, 0), false},
      {Rate(" Unlimited", 0, 0), false},
      {Rate("Unlimited ", 0, 0), false},
      {Rate("", 0, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.rate.Name + "'");
    EXPECT_EQ(IsUnlimited(c.rate), c.unlimited);
  }
}

// --- Texts -----------------------------------------------------------------------------------

TEST(RateToTextTest, SingleDualAndUnlimited) {
  struct Case {
    std::int32_t incoming;
    std::int32_t outgoing;
    std::string text;
  };
  // Equal directions collapse to one number. A 0 in a direction is written "Unlimited", and two
  // zeros collapse to a single "Unlimited".
  const std::vector<Case> cases = {
      {64000, 64000, "64000"},
      {30000, 60000, "30000:60000"},
      {0, 64000, "Unlimited:64000"},
      {64000, 0, "64000:Unlimited"},
      {0, 0, "Unlimited"},
      {1200, 1000000000, "1200:1000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RateToText(Rate("x", c.incoming, c.outgoing)), c.text);
  }
}

// Every built-in plus the single-direction and range-extreme rates must parse back to the same
// limits. Rebuilding through the two-string constructor must also equal the original.
TEST(RateToTextTest, RoundTripsThroughTheParser) {
  TShapingRateTable table;
  table.AddBuiltInRates();
  std::vector<TShapingRate> rates(table.begin(), table.end());
  rates.push_back(Rate("dual", 30000, 60000));
  rates.push_back(Rate("down only", 0, 64000));
  rates.push_back(Rate("up only", 64000, 0));
  rates.push_back(Rate("extremes", 1200, 1000000000));
  for (const TShapingRate& rate : rates) {
    SCOPED_TRACE(rate.Name);
    const std::string text = RateToText(rate);
    std::int32_t incoming = -1;
    std::int32_t outgoing = -1;
    ParseRateText(text, incoming, outgoing);
    EXPECT_EQ(incoming, rate.Incoming);
    EXPECT_EQ(outgoing, rate.Outgoing);
    EXPECT_EQ(TShapingRate(rate.Name, text), rate);
  }
}

TEST_F(ShapingRateTest, FormatBitRateScalesAndRounds) {
  struct Case {
    std::uint64_t bits;
    std::string text;
  };
  // Divisors are 1000, 10^6 and 10^9. Below 10 in the unit, two decimals are shown; below 100,
  // one; otherwise none. The choice is made before rounding: 9999 gives 9.999 kbit/s, which is
  // under 10, so two decimals round it to "10.00". The uint64 maximum is about 18446744073.7
  // Gbit/s, shown with no decimals as 18446744074.
  const std::vector<Case> cases = {
      {0, "0 bit/s"},
      {999, "999 bit/s"},
      {1000, "1.00 kbit/s"},
      {1200, "1.20 kbit/s"},
      // The precision follows the unrounded quotient, so rounding may cross into the next pattern.
      {9999, "10.00 kbit/s"},
      {10000, "10.0 kbit/s"},
      {14400, "14.4 kbit/s"},
      {64000, "64.0 kbit/s"},
      {99999, "100.0 kbit/s"},
      {100000, "100 kbit/s"},
      {999999, "1000 kbit/s"},
      {1000000, "1.00 Mbit/s"},
      {1500000, "1.50 Mbit/s"},
      {9999000, "10.00 Mbit/s"},
      {10000000, "10.0 Mbit/s"},
      {99990000, "100.0 Mbit/s"},
      {999999999, "1000 Mbit/s"},
      {1000000000, "1.00 Gbit/s"},
      {2000000000, "2.00 Gbit/s"},
      {9999999999, "10.00 Gbit/s"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744074 Gbit/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    EXPECT_EQ(FormatBitRate(c.bits), c.text);
  }
}

TEST_F(ShapingRateTest, RateToDisplayText) {
  struct Case {
    std::int32_t incoming;
    std::int32_t outgoing;
    std::string text;
  };
  // Each direction is formatted separately and the halves are joined with " : ". Equal directions
  // and the all-unlimited case show one value.
  const std::vector<Case> cases = {
      {64000, 64000, "64.0 kbit/s"},
      {30000, 60000, "30.0 kbit/s : 60.0 kbit/s"},
      {0, 64000, "Unlimited : 64.0 kbit/s"},
      {1500000, 0, "1.50 Mbit/s : Unlimited"},
      {0, 0, "Unlimited"},
      {1000000000, 1000000000, "1.00 Gbit/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RateToDisplayText(Rate("x", c.incoming, c.outgoing)), c.text);
  }
}

TEST_F(ShapingRateTest, DisplayTextUsesTheLocalesDecimalSeparator) {
  // Several common names for locales that use a decimal comma; the first one installed is used.
  const char* const candidates[] = {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8",
                                    "nl_NL.UTF-8", "es_ES.UTF-8", "it_IT.UTF-8", "ru_RU.UTF-8",
                                    "pt_BR.UTF-8", "pl_PL.UTF-8", "sv_SE.UTF-8"};
  for (const char* name : candidates) {
    ScopedLocale numeric(LC_NUMERIC, name);
    // Skips names that are not installed or that do not actually use a comma, so the expected
    // texts below only need the comma case.
    if (!numeric.active() || std::string_view(std::localeconv()->decimal_point) != ",") continue;
    SCOPED_TRACE(name);
    EXPECT_EQ(FormatBitRate(1500000), "1,50 Mbit/s");
    EXPECT_EQ(FormatBitRate(14400), "14,4 kbit/s");
    EXPECT_EQ(FormatBitRate(999), "999 bit/s");
    const TShapingRate rate("dual", "30000:1500000");
    EXPECT_EQ(RateToDisplayText(rate), "30,0 kbit/s : 1,50 Mbit/s");
    // The stored form is locale-free, so profiles move between machines.
    EXPECT_EQ(RateToText(rate), "30000:1500000");
    // One suitable locale is enough. Reaching the skip means none was found.
    return;
  }
  GTEST_SKIP() << "no locale with a decimal comma is installed";
}

// --- CompareRates ----------------------------------------------------------------------------

TEST_F(ShapingRateTest, CompareRatesBySumThenNameIgnoringCase) {
  struct Case {
    TShapingRate a;
    TShapingRate b;
    int sign;
  };
  // The key is the sum of incoming and outgoing. An unlimited direction adds 0, so "Unlimited"
  // (sum 0) sorts before any limited rate, and (0,1200) sorts after it because its sum is 1200.
  // The largest case sums 2000000000, which is below INT32_MAX (2147483647).
  const std::vector<Case> cases = {
      {Rate("b", 64000, 64000), Rate("a", 128000, 128000), -1},
      {Rate("Unlimited", 0, 0), Rate("a", 1200, 1200), -1},
      {Rate("Unlimited", 0, 0), Rate("a", 0, 1200), -1},
      {Rate("z", 30000, 60000), Rate("a", 60000, 60000), -1},
      // Equal sums: case-insensitive name order, which differs from byte order here.
      {Rate("alpha", 45000, 45000), Rate("Beta", 30000, 60000), -1},
      {Rate("Beta", 45000, 45000), Rate("alpha", 45000, 45000), 1},
      {Rate("Same", 45000, 45000), Rate("sAME", 30000, 60000), 0},
      {Rate("Unlimited", 0, 0), Rate("unlimited", 0, 0), 0},
      // The largest sums stay exact in 32 bits.
      {Rate("x", 1000000000, 1000000000), Rate("x", 0, 0), 1},
      {Rate("x", 1000000000, 1000000000), Rate("x", 1000000000, 999999999), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.Name + " vs " + c.b.Name);
    EXPECT_EQ(Sign(CompareRates(c.a, c.b)), c.sign);
    // Reversing the arguments must flip the sign, which keeps the ordering antisymmetric.
    EXPECT_EQ(Sign(CompareRates(c.b, c.a)), -c.sign);
  }
}

TEST_F(ShapingRateTest, CompareRatesFoldsCaseBeyondAscii) {
  // Overrides the fixture's "C" for these two categories only, and restores them when the test
  // ends.
  ScopedLocale ctype(LC_CTYPE, "C.UTF-8");
  ScopedLocale collate(LC_COLLATE, "C.UTF-8");
  if (!ctype.active() || !collate.active()) GTEST_SKIP() << "C.UTF-8 is not installed";
  struct Case {
    std::string a;
    std::string b;
    int sign;
  };
  // In the valid-UTF-8 cases, folding makes "Ä" and "ä" equal. After folding, "émile" versus
  // "éclair" is decided by "c" before "m". Invalid bytes fall back to a byte comparison that still
  // folds ASCII, so "B\xFF" comes after "a\xFF".
  const std::vector<Case> cases = {
      // Byte order would put "É" (C3 89) before "é" (C3 A9); folded, "clair" < "mile" decides.
      {"\xC3\x89mile", "\xC3\xA9" "clair", 1},
      {"\xC3\x84RGER", "\xC3\xA4rger", 0},
      // Not valid UTF-8: compared byte by byte, still ignoring ASCII case.
      {"B\xFF", "a\xFF", 1},
      {"\xFF", "\xFE", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(Sign(CompareRates(Rate(c.a, 64000, 64000), Rate(c.b, 64000, 64000))), c.sign);
    EXPECT_EQ(Sign(CompareRates(Rate(c.b, 64000, 64000), Rate(c.a, 64000, 64000))), -c.sign);
  }
}

// --- TShapingRateTable -----------------------------------------------------------------------

TEST_F(ShapingRateTest, BuiltInRatesReplaceTheTableInTheirOwnOrder) {
  TShapingRateTable table;
  // This user row must disappear, because AddBuiltInRates replaces the contents instead of
  // appending.
  table.Add(Rate("Mine", 7000, 7000));
  table.AddBuiltInRates();
  ASSERT_EQ(table.Count(), kExpectedBuiltIns.size());
  for (std::size_t i = 0; i < table.Count(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table[i].Name, kExpectedBuiltIns[i].Name);
    EXPECT_EQ(table[i].Incoming, kExpectedBuiltIns[i].Bits);
    EXPECT_EQ(table[i].Outgoing, kExpectedBuiltIns[i].Bits);
  }
  EXPECT_EQ(table.IndexOfName("Mine"), -1);
  EXPECT_TRUE(IsUnlimited(table[table.Count() - 1]));
}

// Sorting moves "Unlimited" (sum 0) to index 0. The rest keep their built-in order, since those
// are already ascending in speed.
TEST_F(ShapingRateTest, SortedBuiltInsStartWithUnlimitedThenIncreaseInSpeed) {
  TShapingRateTable table;
  table.AddBuiltInRates();
  table.Sort();
  ASSERT_EQ(table.Count(), 13u);
  EXPECT_EQ(table.IndexOfName("Unlimited"), 0);
  EXPECT_TRUE(IsUnlimited(table[0]));
  for (std::size_t i = 1; i < table.Count(); ++i) {
    SCOPED_TRACE(table[i].Name);
    EXPECT_EQ(table[i].Name, kExpectedBuiltIns[i - 1].Name);
    // Index 1 has no limited predecessor to compare against, so the speed check starts at 2.
    if (i > 1) {
      EXPECT_LT(table[i - 1].Incoming, table[i].Incoming);
    }
  }
}

TEST_F(ShapingRateTest, SortOrdersEqualSumsByNameAndKeepsTiesInPlace) {
  struct Case {
    const char* title;
    std::vector<TShapingRate> input;
    std::vector<std::string> sorted;
  };
  // All sums here are 90000, so the name decides without regard to case. Names that are equal
  // apart from case are treated as ties and keep their input order, which makes the sort stable.
  // For the same reason, a user's "unlimited" stays behind the built-in "Unlimited".
  const std::vector<Case> cases = {
      {"equal sums by name ignoring case",
       {Rate("gamma", 45000, 45000), Rate("Beta", 30000, 60000), Rate("alpha", 60000, 30000),
        Rate("Delta", 90000, 0)},
       {"alpha", "Beta", "Delta", "gamma"}},
      {"names equal ignoring case keep their order",
       {Rate("Fast", 1000000, 1000000), Rate("fast", 500000, 1500000), Rate("FAST", 2000000, 0),
        Rate("slow", 1200, 1200)},
       {"slow", "Fast", "fast", "FAST"}},
      {"unlimited appended last, as a profile load does, comes first",
       {Rate("b", 64000, 64000), Rate("a", 33600, 33600), Rate("Unlimited", 0, 0)},
       {"Unlimited", "a", "b"}},
      {"a user's unlimited entry stays behind the real one",
       {Rate("Unlimited", 0, 0), Rate("unlimited", 0, 0)},
       {"Unlimited", "unlimited"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TShapingRateTable table;
    for (const TShapingRate& rate : c.input) table.Add(rate);
    table.Sort();
    EXPECT_EQ(Names(table), c.sorted);
  }
}

TEST(TShapingRateTableTest, IndexOfNameIsExactAndFindsTheFirst) {
  TShapingRateTable table;
  table.Add(Rate("Fast", 1000000, 1000000));
  table.Add(Rate("fast", 2000000, 2000000));
  table.Add(Rate("Fast", 3000000, 3000000));
  table.Add(Rate("unlimited", 0, 0));
  struct Case {
    std::string_view name;
    int index;
  };
  // The lookup is case-sensitive and exact. With duplicate names, the lowest index wins. A missing
  // name gives -1.
  const std::vector<Case> cases = {
      {"Fast", 0},   {"fast", 1},       {"unlimited", 3}, {"FAST", -1},
      {"Fast ", -1}, {"Unlimited", -1}, {"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(table.IndexOfName(c.name), c.index);
  }
}

TEST(TShapingRateTableTest, InsertDeleteAndEdit) {
  TShapingRateTable table;
  table.Add(Rate("a", 1200, 1200));
  table.Add(Rate("b", 2400, 2400));
  table.Add(Rate("c", 4800, 4800));

  table.Delete(1);
  EXPECT_EQ(Names(table), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(table.IndexOfName("b"), -1);
  // After the delete only indices 0 and 1 exist, so 2 is out of range.
  EXPECT_THROW(table.Delete(2), std::out_of_range);

  table.Insert(0, Rate("first", 9600, 9600));
  // Inserting at Count() appends. One past that throws.
  table.Insert(table.Count(), Rate("last", 9600, 9600));
  EXPECT_EQ(Names(table), (std::vector<std::string>{"first", "a", "c", "last"}));
  EXPECT_THROW(table.Insert(table.Count() + 1, Rate("far", 9600, 9600)), std::out_of_range);

  // The dialog's Edit replaces the entry in place.
  table[1] = TShapingRate("a2", "30000:60000");
  EXPECT_EQ(table[1], Rate("a2", 30000, 60000));

  // Clear empties the table, so later lookups find nothing.
  table.Clear();
  EXPECT_EQ(table.Count(), 0u);
  EXPECT_EQ(table.IndexOfName("a2"), -1);
}

TEST(TShapingRateTableTest, EqualityComparesEntriesInOrder) {
  TShapingRateTable a;
  TShapingRateTable b;
  a.AddBuiltInRates();
  b.AddBuiltInRates();
  EXPECT_EQ(a, b);
  // Changing one field of one entry is enough to make the tables unequal.
  b[0].Outgoing = 28800;
  EXPECT_NE(a, b);
  // b now holds the built-ins in sorted order, a in unsorted order. Equality depends on order, not
  // just on the contents.
  b.AddBuiltInRates();
  b.Sort();
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace config
