/*
 * Turns a fidelity report into plain text lines: a title with the seed and the run's length, then
 * a header and one row per measure, each with an incoming and an outgoing cell. FidelityTable
 * applies one cell function to both directions and hands the pair to Row, which pads the label and
 * the incoming cell into fixed columns. The helpers above it format milliseconds, percentages,
 * shares against their asked share, and bit rates. A dash stands for a measure that counted
 * nothing.
 */
#include "engine/FidelityText.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "config/ShapingRate.h"

namespace engine {

namespace {

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Takes microseconds: 1500 gives "1.500 ms".
std::string Ms(double microseconds) { return Fixed(microseconds / 1000, 3) + " ms"; }

std::string Percent(double share) { return Fixed(share * 100, 2) + " %"; }

// A dash when no frame was decided. With 3 chosen of 200 decided and 2.0 expected, this gives
// "1.50 % (asked 1.00 %)".
std::string Share(const TShareFigures& f) {
  if (f.Decided == 0) return "-";
  if (!f.ExpectedKnown) return Percent(f.Share()) + " (by bit errors)";
  return Percent(f.Share()) + " (asked " + Percent(f.AskedShare()) + ")";
}

// Four significant digits: a rate measured against a limit needs more than the rate box shows.
std::string BitRate(double bytesPerSecond) {
  // Divides by 1000 while the value would print as 1000 or more at one decimal, hence 999.95
  // rather than 1000. 125000 bytes per second becomes 1000000 bit/s, then 1000 kbit/s, then 1.000
  // Mbit/s. Gbit/s is the last unit, whatever the size.
  double value = bytesPerSecond * 8;
  const char* unit = "bit/s";
  for (const char* larger : {"kbit/s", "Mbit/s", "Gbit/s"}) {
    if (value < 999.95) break;
    value /= 1000;
    unit = larger;
  }
  // Keeps four significant digits: 123.4, 12.34, 1.234.
  const int decimals = value >= 100 ? 1 : value >= 10 ? 2 : 3;
  return Fixed(value, decimals) + " " + unit;
}

std::string Limit(const TDirectionFidelity& d) {
  // The limit is held in bytes per second, and the formatter is given bits.
  return d.RateLimit == 0 ? "unlimited" : config::FormatBitRate(static_cast<std::uint64_t>(d.RateLimit) * 8);
}

std::string RateAgainstLimit(const TDirectionFidelity& d, double bytesPerSecond) {
  // A dash until at least one whole second has been counted.
  if (d.RatePerSecond.Count == 0) return "-";
  std::string text = BitRate(bytesPerSecond);
  // The share of the limit: 60000 bytes per second against a 62500 limit shows as 96.00 %.
  if (d.RateLimit != 0) text += " (" + Percent(bytesPerSecond / static_cast<double>(d.RateLimit)) + ")";
  return text;
}

std::string Row(const std::string& label, const std::string& in, const std::string& out) {
  std::string line = label;
  // The label column is at least 30 wide and the incoming one at least 28. A longer text keeps two
  // spaces before the next column, and trailing spaces are cut.
  line.resize(std::max<std::size_t>(30, label.size() + 2), ' ');
  std::string incoming = in;
  incoming.resize(std::max<std::size_t>(28, in.size() + 2), ' ');
  line += incoming + out;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

}  // namespace

std::vector<std::string> FidelityTable(const TFidelityReport& r) {
  std::vector<std::string> lines;
  lines.push_back("Run report: seed " + std::to_string(r.Seed) + ", " + Fixed(r.Seconds, 1) + " s");
  // Without measuring, only the title line and this sentence are returned.
  if (!r.Measured) {
    lines.push_back("The run was made without measuring.");
    return lines;
  }
  using Cell = std::function<std::string(const TDirectionFidelity&)>;
  const auto row = [&](const std::string& label, const Cell& cell) { lines.push_back(Row(label, cell(r.In), cell(r.Out))); };
  // Every delay cell shows a dash when no frame's given delay was counted, including the asked
  // mean.
  const auto delay = [](const TDirectionFidelity& d, double value) { return d.DelayGivenUs.Count == 0 ? "-" : Ms(value); };
  lines.push_back(Row("", "Incoming", "Outgoing"));
  row("Frames in / out", [](const auto& d) { return std::to_string(d.FramesIn) + " / " + std::to_string(d.FramesOut); });
  row("Bytes in / out", [](const auto& d) { return std::to_string(d.BytesIn) + " / " + std::to_string(d.BytesOut); });
  row("Passed untouched", [](const auto& d) { return std::to_string(d.Passed); });
  row("Blocked", [](const auto& d) { return std::to_string(d.Blocked); });
  // The asked mean is in milliseconds: it is scaled to microseconds so that Ms can format it like
  // the given delays.
  row("Delay asked, mean", [&](const auto& d) { return delay(d, d.DelayAskedMs.Mean * 1000); });
  row("Delay given, mean", [&](const auto& d) { return delay(d, d.DelayGivenUs.Mean); });
  row("Delay given, median", [&](const auto& d) { return delay(d, d.DelayGivenUs.Median); });
  row("Delay given, 99th percentile", [&](const auto& d) { return delay(d, d.DelayGivenUs.P99); });
  row("Delay given, maximum", [&](const auto& d) { return delay(d, d.DelayGivenUs.Max); });
  // The mean is a bare number in milliseconds; the p99 carries the unit.
  row("Beyond asked, mean / p99", [](const auto& d) {
    return d.DelayExcessUs.Count == 0 ? std::string("-")
                                      : Fixed(d.DelayExcessUs.Mean / 1000, 3) + " / " + Ms(d.DelayExcessUs.P99);
  });
  row("Delayed", [](const auto& d) { return Share(d.Delayed); });
  row("Lost", [](const auto& d) { return Share(d.Loss); });
  row("Duplicated", [](const auto& d) { return Share(d.Duplication); });
  row("Reordered", [](const auto& d) { return Share(d.Reordering); });
  row("Corrupted", [](const auto& d) { return Share(d.Corruption); });
  row("Released out of order", [](const auto& d) { return std::to_string(d.OutOfOrder); });
  row("Speed limit", [](const auto& d) { return Limit(d); });
  row("Released per second, median", [](const auto& d) { return RateAgainstLimit(d, d.RatePerSecond.Median); });
  row("Released per second, mean", [](const auto& d) { return RateAgainstLimit(d, d.RatePerSecond.Mean); });
  row("Shaper wait, mean / max", [](const auto& d) {
    return d.ShaperWaitUs.Count == 0 ? std::string("-")
                                     : Fixed(d.ShaperWaitUs.Mean / 1000, 3) + " / " + Ms(d.ShaperWaitUs.Max);
  });
  row("Dropped by a full queue", [](const auto& d) { return std::to_string(d.QueueFullDrops); });
  return lines;
}

}  // namespace engine
