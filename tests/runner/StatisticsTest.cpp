/*
 * Checks how the runner turns engine counters into display text. FormatByteCount prints small
 * counts as they are and larger ones in KB, MB or GB. StatisticsRows builds a fixed list of
 * captioned rows from the in and out counters of TEngineCounters, and PacketTotals supplies the
 * summed packet figures the rows show.
 */
#include "runner/Statistics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using runner::FormatByteCount;

// The unit changes at each power of a thousand bytes, but the count is divided by 1024 per step.
// The decimals follow the quotient: below 10 two, below 100 one, otherwise none. So 1000/1024 =
// 0.977 gives "0.98 KB", 10240/1024 = 10 gives "10.0 KB", and 102400/1024 = 100 gives "100 KB". GB
// is the largest unit, so 2^40 bytes shows as "1024 GB".
TEST(FormatByteCount, ThresholdsArePowersOfAThousandAndDivisorsPowersOf1024) {
  struct Case {
    std::uint64_t Count;
    const char* Text;
  };
  const std::vector<Case> cases = {
      {0, "0"},
      {999, "999"},
      {1000, "0.98 KB"},
      {1024, "1.00 KB"},
      {10239, "10.00 KB"},  // the precision follows the quotient 9.999, not its rounded text
      {10240, "10.0 KB"},
      {102399, "100.0 KB"},
      {102400, "100 KB"},
      {999999, "977 KB"},
      {1000000, "0.95 MB"},
      {10485760, "10.0 MB"},
      {999999999, "954 MB"},
      {1000000000, "0.93 GB"},
      {1099511627776ull, "1024 GB"},
      {std::numeric_limits<std::uint64_t>::max(), "17179869184 GB"},
  };
  // The count is streamed so a failing case names its input.
  for (const Case& c : cases) EXPECT_EQ(FormatByteCount(c.Count), c.Text) << c.Count;
}

// The byte row joins the formatted in and out counts with " / ", so 1000 shows as "0.98 KB" and 42
// stays "42". Every other row adds its In and Out counters, for example 1 + 2 = 3 dropped.
TEST(StatisticsRows, SixRowsInTheWindowsOrderWithBothDirectionsAdded) {
  engine::TEngineCounters c;
  c.InReleasedBytes = 1000;
  c.OutReleasedBytes = 42;
  c.InDropped = 1, c.OutDropped = 2;
  c.InDelayed = 10, c.OutDelayed = 20;
  c.InDuplicated = 100, c.OutDuplicated = 200;
  c.InReordered = 1000, c.OutReordered = 2000;
  c.InCorrupted = 0, c.OutCorrupted = 7;
  c.InProcessed = 99999;  // not a row
  const auto rows = runner::StatisticsRows(c);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Bytes Received / Sent", "0.98 KB / 42"}, {"Packets Dropped", "3"},       {"Packets Delayed", "30"},
      {"Packets Duplicated", "300"},             {"Packets Reordered", "3000"}, {"Packets Corrupted", "7"},
  };
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Caption, expected[i].first);
    EXPECT_EQ(rows[i].Value, expected[i].second);
  }
}

// Frames the daemon dropped before the engine saw them are lost all the same.
TEST(PacketTotals, DroppedAddsTheDaemonsDropsToTheEnginesOwn) {
  engine::TEngineCounters c;
  c.InDropped = 1, c.OutDropped = 2;
  c.DaemonDropped = 40;
  // 1 + 2 from the engine plus 40 from the daemon gives 43.
  EXPECT_EQ(runner::PacketTotals(c).Dropped, 43u);
  // Row 1 is "Packets Dropped" in the order checked above, so it shows the same total as
  // PacketTotals.
  EXPECT_EQ(runner::StatisticsRows(c)[1].Value, "43");
}

// With zeroed counters, the byte row formats both sides as "0" and every packet row sums to "0".
TEST(StatisticsRows, EveryRowStartsAtZero) {
  for (const runner::TStatisticsRow& row : runner::StatisticsRows(engine::TEngineCounters{})) {
    // The caption is streamed so a failure names its row.
    EXPECT_EQ(row.Value, row.Caption == "Bytes Received / Sent" ? "0 / 0" : "0") << row.Caption;
  }
}

}  // namespace
