/*
 * Checks the runner's report formatting: per-second and summary lines, adapter lines, the start
 * message, JSON string escaping, JsonLine building and the fidelity report, in text and JSON form.
 * Expected text is compared byte for byte, and JSON output is also read back through
 * ParseFlatJson. That shows the output is valid JSON and lets members be checked by type. Lines
 * that carry a time use the fixed instant kNoon and the ZoneTest fixture, which sets TZ for one
 * test and puts the old value back afterwards.
 */
#include "runner/Report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "runner/JsonLine.h"
#include "tests/runner/FlatJson.h"

namespace {

using namespace runner;
using runner_test::ParseFlatJson;

// 2024-03-01 12:00:05 UTC.
const std::chrono::system_clock::time_point kNoon =
    std::chrono::sys_days(std::chrono::year(2024) / 3 / 1) + std::chrono::hours(12) + std::chrono::seconds(5);

// The local time zone for one test, restored afterwards. POSIX zone strings need no zone database.
class ZoneTest : public ::testing::Test {
 protected:
  // Records whether TZ was set at all, so TearDown can unset it instead of leaving an empty value
  // behind.
  void SetUp() override {
    if (const char* zone = std::getenv("TZ")) saved_ = zone;
  }
  // tzset makes the C library reread TZ; without it the next test would still format times in this
  // test's zone.
  void TearDown() override {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  static void UseZone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// The counters are picked so the text visibly sums both directions: dropped 1 + 2 = 3 and delayed
// 12 + 12 = 24, while duplicated and reordered each come from one direction only. The 1200
// received bytes show as 1.17 KB (1200 / 1024), and the 999 sent bytes stay a plain count.
engine::TTick SampleTick() {
  engine::TTick tick;
  tick.Sample = {kNoon, 196, 98};
  tick.Counters.InReleasedBytes = 1200;
  tick.Counters.OutReleasedBytes = 999;
  tick.Counters.InDropped = 1, tick.Counters.OutDropped = 2;
  tick.Counters.InDelayed = 12, tick.Counters.OutDelayed = 12;
  tick.Counters.OutDuplicated = 5;
  tick.Counters.InReordered = 4;
  tick.Counters.InCorrupted = 6;
  return tick;
}

using SecondLine = ZoneTest;

TEST_F(SecondLine, TextHasTheLocalTimeTheSecondsBytesAndTheSixRows) {
  // A POSIX zone string gives the offset west of UTC, so -5:30 means UTC+05:30 and 12:00:05 UTC
  // prints as 17:30:05.
  UseZone("<+0530>-5:30");
  EXPECT_EQ(FormatSecond(SampleTick(), 3, false),
            "17:30:05 in=196 out=98 | Bytes Received / Sent: 1.17 KB / 999 | Packets Dropped: 3 | "
            "Packets Delayed: 24 | Packets Duplicated: 5 | Packets Reordered: 4 | Packets Corrupted: 6");
}

// The JSON form carries the raw 1200 and 999 where the text rounds to KB. The time carries the
// zone's own offset: +00:00 for UTC0, +05:30, and -03:00 for "<-03>3", where 12:00:05 UTC becomes
// 09:00:05.
TEST_F(SecondLine, JsonHasFixedFieldsWithRawCounts) {
  struct Case {
    const char* Zone;
    const char* Time;
  };
  for (const Case c : {Case{"UTC0", "2024-03-01T12:00:05+00:00"}, Case{"<+0530>-5:30", "2024-03-01T17:30:05+05:30"},
                       Case{"<-03>3", "2024-03-01T09:00:05-03:00"}}) {
    SCOPED_TRACE(c.Zone);
    UseZone(c.Zone);
    EXPECT_EQ(FormatSecond(SampleTick(), 3, true),
              std::string("{\"type\":\"second\",\"time\":\"") + c.Time +
                  "\",\"second\":3,\"bytes_in\":196,\"bytes_out\":98,\"bytes_received\":1200,\"bytes_sent\":999,"
                  "\"packets_dropped\":3,\"packets_delayed\":24,\"packets_duplicated\":5,\"packets_reordered\":4,"
                  "\"packets_corrupted\":6}");
  }
}

// Each stop reason has its own phrase in the text and its own token in the JSON reason member. The
// totals and counters are the same in all three cases.
TEST(SummaryLine, TextAndJsonCarryTheReasonAndTheTotals) {
  struct Case {
    TStopReason Reason;
    const char* Text;
    const char* Json;
  };
  const std::vector<Case> cases = {
      {TStopReason::RunTime, "Summary: 20 s (run time reached) in=3000 out=1500", "runtime"},
      {TStopReason::Signal, "Summary: 20 s (stopped by a signal) in=3000 out=1500", "signal"},
      {TStopReason::DriverLost, "Summary: 20 s (the connection to tsrdrv was lost) in=3000 out=1500", "driver_lost"},
  };
  for (const Case& c : cases) {
    TRunSummary summary;
    summary.Seconds = 20;
    summary.BytesIn = 3000;
    summary.BytesOut = 1500;
    summary.Counters = SampleTick().Counters;
    summary.Reason = c.Reason;
    EXPECT_EQ(FormatSummary(summary, false),
              std::string(c.Text) +
                  " | Bytes Received / Sent: 1.17 KB / 999 | Packets Dropped: 3 | Packets Delayed: 24 | "
                  "Packets Duplicated: 5 | Packets Reordered: 4 | Packets Corrupted: 6");
    EXPECT_EQ(FormatSummary(summary, true),
              std::string("{\"type\":\"summary\",\"reason\":\"") + c.Json +
                  "\",\"seconds\":20,\"bytes_in\":3000,\"bytes_out\":1500,\"bytes_received\":1200,\"bytes_sent\":999,"
                  "\"packets_dropped\":3,\"packets_delayed\":24,\"packets_duplicated\":5,\"packets_reordered\":4,"
                  "\"packets_corrupted\":6}");
  }
}

// The interface appears in parentheses only when it differs from the name. The JSON form escapes
// the quotes in the name, while the text prints them raw.
TEST(AdapterLines, ChosenAdapterNamesItsInterfaceOnlyWhenItDiffersFromTheText) {
  const TAdapterLine plain{0, "lwa", "lwa", "02:00:00:00:00:01"};
  const TAdapterLine aliased{2, "Office \"LAN\"", "enp3s0", "02:00:00:00:00:03"};
  EXPECT_EQ(FormatChosenAdapter(plain, TAdapterSource::Option, false),
            "Adapter: lwa (02:00:00:00:00:01), chosen by --adapter");
  EXPECT_EQ(FormatChosenAdapter(aliased, TAdapterSource::Profile, false),
            "Adapter: Office \"LAN\" (enp3s0, 02:00:00:00:00:03), chosen by the profile");
  EXPECT_EQ(FormatChosenAdapter(aliased, TAdapterSource::Default, true),
            "{\"type\":\"adapter\",\"position\":2,\"name\":\"Office \\\"LAN\\\"\",\"interface\":\"enp3s0\","
            "\"mac\":\"02:00:00:00:00:03\",\"chosen_by\":\"default\"}");
}

// The text form pads each column to its widest entry plus two spaces and writes "default" only on
// the row at the given position. In JSON every row carries a default boolean, read back as false
// for the row that is not the default.
TEST(AdapterLines, ListMarksTheDefaultAdapter) {
  const std::vector<TAdapterLine> adapters = {{0, "lwa", "lwa", "02:00:00:00:00:01"},
                                              {1, "Office LAN", "enp3s0", "02:00:00:00:00:03"}};
  EXPECT_EQ(FormatAdapterList(adapters, 1, false),
            (std::vector<std::string>{
                "Position  Name        Interface  MAC                Default",
                "0         lwa         lwa        02:00:00:00:00:01",
                "1         Office LAN  enp3s0     02:00:00:00:00:03  default",
            }));
  const std::vector<std::string> json = FormatAdapterList(adapters, 0, true);
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0],
            "{\"type\":\"adapter\",\"position\":0,\"name\":\"lwa\",\"interface\":\"lwa\",\"mac\":\"02:00:00:00:00:01\","
            "\"default\":true}");
  const auto second = ParseFlatJson(json[1]);
  ASSERT_TRUE(second) << json[1];
  EXPECT_EQ(runner_test::BooleanMember(*second, "default"), false);
  EXPECT_EQ(runner_test::StringMember(*second, "name"), "Office LAN");
}

// Read is what ParseFlatJson returns for the JsonLine output, so each case checks both the
// escaping and that the line is valid JSON holding the intended text.
TEST(JsonString, EscapesWhatJsonRequiresAndKeepsUtf8) {
  struct Case {
    const char* Name;
    std::string Text;
    std::string Json;
    std::string Read;  // what a JSON reader gives back
  };
  const std::vector<Case> cases = {
      {"Plain", "lwa", "\"lwa\"", "lwa"},
      {"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\c"},
      {"ControlCharacters", std::string("t\tn\nx\x01y\x7f\0z", 10), "\"t\\tn\\nx\\u0001y\\u007f\\u0000z\"",
       std::string("t\tn\nx\x01y\x7f\0z", 10)},
      {"Utf8", "B\xc3\xbcro \xe2\x82\xac \xf0\x9f\x93\xa1", "\"B\xc3\xbcro \xe2\x82\xac \xf0\x9f\x93\xa1\"",
       "B\xc3\xbcro \xe2\x82\xac \xf0\x9f\x93\xa1"},
      {"StrayByte", "a\xff" "b", "\"a\\ufffdb\"", "a\xef\xbf\xbd" "b"},
      {"TruncatedSequence", "a\xc3", "\"a\\ufffd\"", "a\xef\xbf\xbd"},
      {"Overlong", "\xc0\xaf", "\"\\ufffd\\ufffd\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"EncodedSurrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(JsonString(c.Text), c.Json);
    const auto object = ParseFlatJson(JsonLine().Add("k", c.Text).Text());
    ASSERT_TRUE(object);
    EXPECT_EQ(runner_test::StringMember(*object, "k"), c.Read);
  }
}

// Members appear in the order added, with no sorting, and the largest uint64 value is written in
// full; a line with no members is just "{}".
TEST(JsonLine, MembersInTheOrderAddedWithEachKind) {
  const std::string line = JsonLine()
                               .Add("s", "x")
                               .Add("u", std::uint64_t{18446744073709551615ull})
                               .Add("i", -3)
                               .Add("t", true)
                               .Add("f", false)
                               .Text();
  EXPECT_EQ(line, "{\"s\":\"x\",\"u\":18446744073709551615,\"i\":-3,\"t\":true,\"f\":false}");
  EXPECT_EQ(JsonLine().Text(), "{}");
}

// A run time of 0 reads "until stopped" in the text and "runtime":0 in JSON. The seed is printed
// in full digits and repeated in the --seed hint.
TEST(StartedLine, SaysHowTheRunEndsAndItsSeed) {
  const TAdapterLine lwa{0, "lwa", "lwa", "02:00:00:00:00:01"};
  EXPECT_EQ(FormatStarted(lwa, 20, 7, false),
            "Emulation started on lwa for 20 s. Ctrl+C (SIGINT) or SIGTERM stops it and restores the adapter.\n"
            "Seed: 7 (--seed 7 makes the same decisions again)");
  EXPECT_EQ(FormatStarted(lwa, 0, 9007199254740991, false),
            "Emulation started on lwa until stopped. Ctrl+C (SIGINT) or SIGTERM stops it and restores the adapter.\n"
            "Seed: 9007199254740991 (--seed 9007199254740991 makes the same decisions again)");
  EXPECT_EQ(FormatStarted(lwa, 0, 42, true),
            "{\"type\":\"started\",\"interface\":\"lwa\",\"runtime\":0,\"seed\":42}");
}

// Each value is written with three decimals and a point whatever the locale, so 50.0814 rounds to
// 50.081. Infinity and NaN become 0.000, so the line still parses and NumberMember finds a number.
TEST(JsonLineTest, DecimalsAreWrittenWithAPointInEveryLocale) {
  struct Case {
    double Value;
    const char* Text;
  };
  const Case cases[] = {{0, "0.000"}, {50.0814, "50.081"}, {-1.5, "-1.500"}, {1e12, "1000000000000.000"},
                        {std::numeric_limits<double>::infinity(), "0.000"}, {std::nan(""), "0.000"}};
  for (const Case& c : cases) {
    EXPECT_EQ(JsonLine().Add("v", c.Value).Text(), std::string("{\"v\":") + c.Text + "}") << c.Value;
    const auto parsed = ParseFlatJson(JsonLine().Add("v", c.Value).Text());
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(runner_test::NumberMember(*parsed, "v"));
  }
}

engine::TFidelityReport SampleReport() {
  engine::TFidelityReport r;
  r.Measured = true;
  r.Seed = 4242;
  r.Seconds = 12.5;
  r.Out.FramesIn = 2000;
  r.Out.FramesOut = 1900;
  r.Out.BytesIn = 196000;
  r.Out.BytesOut = 186200;
  r.Out.DelayGivenUs = {1900, 50'081.25, 50'070, 50'210, 50'430};
  r.Out.DelayAskedMs = {1900, 50, 50, 50, 50};
  r.Out.DelayExcessUs = {1900, 81.5, 70, 210, 430};
  r.Out.Delayed = {2000, 2000, 2000, true};
  r.Out.Loss = {2000, 100, 100, true};
  r.Out.Corruption = {1900, 3, 0, false};
  r.Out.RateLimit = 125000;
  r.Out.RatePerSecond = {10, 124'000, 124'900, 125'000, 125'500};
  return r;
}

TEST(FidelityReportTest, TableShowsGivenAgainstAsked) {
  const std::vector<std::string> lines = FormatFidelity(SampleReport(), false);
  // Finds a row by its label followed by two spaces, so a label does not match a longer label that
  // starts with it. A missing row returns a text that makes the comparison fail with the label in
  // view.
  const auto row = [&](const std::string& label) {
    for (const std::string& line : lines)
      if (line.starts_with(label + "  ")) return line;
    return std::string("(no row " + label + ")");
  };
  // The header gives the seed and the run length; after each label the incoming column comes
  // first, then the outgoing one.
  EXPECT_EQ(lines[0], "Run report: seed 4242, 12.5 s");
  EXPECT_EQ(row("Frames in / out"), "Frames in / out               0 / 0                       2000 / 1900");
  EXPECT_EQ(row("Delay given, mean"), "Delay given, mean             -                           50.081 ms");
  EXPECT_EQ(row("Lost"), "Lost                          -                           5.00 % (asked 5.00 %)");
  EXPECT_EQ(row("Corrupted"), "Corrupted                     -                           0.16 % (by bit errors)");
  EXPECT_EQ(row("Speed limit"), "Speed limit                   unlimited                   1.00 Mbit/s");
  EXPECT_EQ(row("Released per second, median"),
            "Released per second, median   -                           999.2 kbit/s (99.92 %)");
}

// In JSON each figure becomes one member prefixed by its direction, in base units: out_loss_share
// is 0.05 for 5 %, out_rate_limit_bps is 1000000 for 125000 bytes per second, and
// out_rate_median_bps is 999200.
TEST(FidelityReportTest, JsonLineCarriesEveryFigureByDirection) {
  const std::vector<std::string> lines = FormatFidelity(SampleReport(), true);
  ASSERT_EQ(lines.size(), 1u);
  const auto object = ParseFlatJson(lines[0]);
  ASSERT_TRUE(object) << lines[0];
  EXPECT_EQ(runner_test::StringMember(*object, "type"), "report");
  EXPECT_EQ(runner_test::IntegerMember(*object, "seed"), 4242);
  EXPECT_EQ(runner_test::IntegerMember(*object, "out_frames_in"), 2000);
  EXPECT_EQ(runner_test::IntegerMember(*object, "out_loss"), 100);
  EXPECT_EQ(runner_test::NumberMember(*object, "out_loss_share"), 0.05);
  EXPECT_EQ(runner_test::NumberMember(*object, "out_delay_given_mean_ms"), 50.081);
  EXPECT_EQ(runner_test::BooleanMember(*object, "out_corruption_asked_known"), false);
  EXPECT_EQ(runner_test::IntegerMember(*object, "out_rate_limit_bps"), 1000000);
  EXPECT_EQ(runner_test::NumberMember(*object, "out_rate_median_bps"), 999200);
  EXPECT_EQ(runner_test::IntegerMember(*object, "in_frames_in"), 0);
  // A run made without measuring says so and carries no figures.
  engine::TFidelityReport off;
  off.Seed = 5;
  // Only the seed is set here. The figures are left out entirely, so IntegerMember finds no
  // out_frames_in at all rather than a 0.
  const auto bare = ParseFlatJson(FormatFidelity(off, true)[0]);
  ASSERT_TRUE(bare);
  EXPECT_EQ(runner_test::BooleanMember(*bare, "measured"), false);
  EXPECT_FALSE(runner_test::IntegerMember(*bare, "out_frames_in"));
}

}  // namespace
