/*
 * Formats everything the runner prints on standard output, each function giving either a text line
 * for people or one JSON object built with JsonLine. The per-second and summary lines share their
 * counter fields through AddCounters in JSON and their statistics rows through RowsText in text,
 * so both lines report the same figures. The fidelity report flattens two per-direction records
 * into one JSON line with prefixed keys. Times are turned into local clock or ISO text through
 * localtime_r, which fills a caller's struct rather than shared static storage.
 */
#include "runner/Report.h"

#include <algorithm>
#include <ctime>

#include "engine/FidelityText.h"
#include "runner/JsonLine.h"
#include "runner/Statistics.h"

namespace runner {

namespace {

std::tm LocalTime(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return local;
}

const char* SourceName(TAdapterSource source) {
  switch (source) {
    case TAdapterSource::Option: return "option";
    case TAdapterSource::Profile: return "profile";
    case TAdapterSource::Default: return "default";
  }
  // Reached only for a value outside the enum, which reads as the default adapter.
  return "default";
}

const char* SourceText(TAdapterSource source) {
  switch (source) {
    case TAdapterSource::Option: return "chosen by --adapter";
    case TAdapterSource::Profile: return "chosen by the profile";
    case TAdapterSource::Default: return "the default adapter";
  }
  return "the default adapter";
}

const char* ReasonName(TStopReason reason) {
  switch (reason) {
    case TStopReason::RunTime: return "runtime";
    case TStopReason::Signal: return "signal";
    case TStopReason::DriverLost: return "driver_lost";
    case TStopReason::AdapterLost: return "adapter_lost";
  }
  // A value outside the enum reads as a signal stop.
  return "signal";
}

const char* ReasonText(TStopReason reason) {
  switch (reason) {
    case TStopReason::RunTime: return "run time reached";
    case TStopReason::Signal: return "stopped by a signal";
    case TStopReason::DriverLost: return "the connection to tsrdrv was lost";
    case TStopReason::AdapterLost: return "the adapter disappeared";
  }
  return "stopped by a signal";
}

void AddCounters(JsonLine& line, const engine::TEngineCounters& c) {
  // Packet figures come from PacketTotals, while the byte fields are the released byte counters as
  // they stand.
  const TPacketTotals t = PacketTotals(c);
  line.Add("bytes_received", c.InReleasedBytes)
      .Add("bytes_sent", c.OutReleasedBytes)
      .Add("packets_dropped", t.Dropped)
      .Add("packets_delayed", t.Delayed)
      .Add("packets_duplicated", t.Duplicated)
      .Add("packets_reordered", t.Reordered)
      .Add("packets_corrupted", t.Corrupted);
}

std::string RowsText(const engine::TEngineCounters& counters) {
  std::string text;
  for (const TStatisticsRow& row : StatisticsRows(counters)) {
    // Each row is preceded by a bar, so the rows follow the in/out figures on the same line.
    text += " | ";
    text += row.Caption;
    text += ": " + row.Value;
  }
  return text;
}

std::string Padded(std::string text, std::size_t width) {
  // Pads to at least `width` and never cuts a longer text: "eth0" at width 9 becomes "eth0" plus
  // five spaces, while a longer name keeps its full length.
  text.resize(std::max(width, text.size()), ' ');
  return text;
}

}  // namespace

std::string LocalClockText(std::chrono::system_clock::time_point time) {
  const std::tm local = LocalTime(time);
  char text[16];
  // Sixteen bytes hold the eight characters of HH:MM:SS and the terminator.
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

std::string LocalIsoText(std::chrono::system_clock::time_point time) {
  const std::tm local = LocalTime(time);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string iso = text;
  // strftime writes the offset as +hhmm; the extended format has a colon in it.
  if (iso.size() >= 5) iso.insert(iso.size() - 2, ":");
  return iso;
}

std::vector<std::string> FormatAdapterList(const std::vector<TAdapterLine>& adapters, int defaultItem, bool json) {
  std::vector<std::string> lines;
  if (json) {
    for (const TAdapterLine& a : adapters) {
      lines.push_back(JsonLine()
                          .Add("type", "adapter")
                          .Add("position", a.Item)
                          .Add("name", a.Text)
                          .Add("interface", a.Interface)
                          .Add("mac", a.Mac)
                          .Add("default", a.Item == defaultItem)
                          .Text());
    }
    return lines;
  }
  // The minimum widths are those of the header words "Name" and "Interface", so the header always
  // fits its columns.
  std::size_t nameWidth = 4, interfaceWidth = 9;
  for (const TAdapterLine& a : adapters) {
    nameWidth = std::max(nameWidth, a.Text.size());
    interfaceWidth = std::max(interfaceWidth, a.Interface.size());
  }
  lines.push_back("Position  " + Padded("Name", nameWidth) + "  " + Padded("Interface", interfaceWidth) +
                  "  MAC                Default");
  for (const TAdapterLine& a : adapters) {
    // 8 is the width of the word "Position" in the header; 17 is the width given to the MAC
    // column.
    std::string line = Padded(std::to_string(a.Item), 8) + "  " + Padded(a.Text, nameWidth) + "  " +
                       Padded(a.Interface, interfaceWidth) + "  " + Padded(a.Mac, 17);
    if (a.Item == defaultItem) line += "  default";
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string FormatChosenAdapter(const TAdapterLine& adapter, TAdapterSource source, bool json) {
  if (json) {
    return JsonLine()
        .Add("type", "adapter")
        .Add("position", adapter.Item)
        .Add("name", adapter.Text)
        .Add("interface", adapter.Interface)
        .Add("mac", adapter.Mac)
        .Add("chosen_by", SourceName(source))
        .Text();
  }
  // The interface name is repeated only when the display text differs from it; when the text is
  // the interface name, the parentheses hold only the MAC.
  return "Adapter: " + adapter.Text + " (" + (adapter.Text != adapter.Interface ? adapter.Interface + ", " : "") +
         adapter.Mac + "), " + SourceText(source);
}

std::string FormatStarted(const TAdapterLine& adapter, int runTime, std::uint64_t seed, bool json) {
  if (json) {
    return JsonLine()
        .Add("type", "started")
        .Add("interface", adapter.Interface)
        .Add("runtime", runTime)
        .Add("seed", seed)
        .Text();
  }
  // A run time of 0 or less means no limit and is shown as "until stopped".
  const std::string until = runTime > 0 ? "for " + std::to_string(runTime) + " s" : "until stopped";
  return "Emulation started on " + adapter.Interface + " " + until +
         ". Ctrl+C (SIGINT) or SIGTERM stops it and restores the adapter.\nSeed: " + std::to_string(seed) +
         " (--seed " + std::to_string(seed) + " makes the same decisions again)";
}

std::string FormatSecond(const engine::TTick& tick, int second, bool json) {
  if (json) {
    JsonLine line;
    line.Add("type", "second")
        .Add("time", LocalIsoText(tick.Sample.Time))
        .Add("second", second)
        .Add("bytes_in", std::uint64_t{tick.Sample.Incoming})
        .Add("bytes_out", std::uint64_t{tick.Sample.Outgoing});
    AddCounters(line, tick.Counters);
    return line.Text();
  }
  return LocalClockText(tick.Sample.Time) + " in=" + std::to_string(tick.Sample.Incoming) +
         " out=" + std::to_string(tick.Sample.Outgoing) + RowsText(tick.Counters);
}

std::string FormatSummary(const TRunSummary& summary, bool json) {
  if (json) {
    JsonLine line;
    line.Add("type", "summary")
        .Add("reason", ReasonName(summary.Reason))
        .Add("seconds", summary.Seconds)
        .Add("bytes_in", summary.BytesIn)
        .Add("bytes_out", summary.BytesOut);
    AddCounters(line, summary.Counters);
    return line.Text();
  }
  return "Summary: " + std::to_string(summary.Seconds) + " s (" + ReasonText(summary.Reason) +
         ") in=" + std::to_string(summary.BytesIn) + " out=" + std::to_string(summary.BytesOut) +
         RowsText(summary.Counters);
}

namespace {

void AddDirection(JsonLine& line, const std::string& way, const engine::TDirectionFidelity& d) {
  const auto key = [&way](const char* name) { return way + "_" + name; };
  // Given delays and waits are held in microseconds; dividing by 1000 reports them in
  // milliseconds, so 2500 us becomes 2.500.
  const auto ms = [](double microseconds) { return microseconds / 1000; };
  line.Add(key("frames_in"), d.FramesIn)
      .Add(key("bytes_in"), d.BytesIn)
      .Add(key("frames_out"), d.FramesOut)
      .Add(key("bytes_out"), d.BytesOut)
      .Add(key("passed"), d.Passed)
      .Add(key("blocked"), d.Blocked)
      .Add(key("delay_asked_mean_ms"), d.DelayAskedMs.Mean)
      .Add(key("delay_given_mean_ms"), ms(d.DelayGivenUs.Mean))
      .Add(key("delay_given_median_ms"), ms(d.DelayGivenUs.Median))
      .Add(key("delay_given_p99_ms"), ms(d.DelayGivenUs.P99))
      .Add(key("delay_given_max_ms"), ms(d.DelayGivenUs.Max))
      .Add(key("delay_beyond_mean_ms"), ms(d.DelayExcessUs.Mean))
      .Add(key("delay_beyond_p99_ms"), ms(d.DelayExcessUs.P99));
  // Each of the five kinds adds three members: the chosen count, the share seen and the share
  // asked, such as "in_loss", "in_loss_share" and "in_loss_asked".
  const std::pair<const char*, const engine::TShareFigures*> shares[] = {
      {"delayed", &d.Delayed}, {"loss", &d.Loss}, {"duplication", &d.Duplication},
      {"reordering", &d.Reordering}, {"corruption", &d.Corruption}};
  for (const auto& [name, figures] : shares) {
    line.Add(key(name), figures->Chosen)
        .Add(key((std::string(name) + "_share").c_str()), figures->Share())
        .Add(key((std::string(name) + "_asked").c_str()), figures->AskedShare());
  }
  line.Add(key("corruption_asked_known"), d.Corruption.ExpectedKnown)
      .Add(key("out_of_order"), d.OutOfOrder)
      .Add(key("rate_limit_bps"), static_cast<std::int64_t>(d.RateLimit) * 8)
      .Add(key("rate_seconds"), d.RatePerSecond.Count)
      .Add(key("rate_median_bps"), d.RatePerSecond.Median * 8)
      .Add(key("rate_mean_bps"), d.RatePerSecond.Mean * 8)
      .Add(key("rate_max_bps"), d.RatePerSecond.Max * 8)
      .Add(key("shaper_wait_mean_ms"), ms(d.ShaperWaitUs.Mean))
      .Add(key("shaper_wait_p99_ms"), ms(d.ShaperWaitUs.P99))
      .Add(key("shaper_wait_max_ms"), ms(d.ShaperWaitUs.Max))
      .Add(key("queue_full_drops"), d.QueueFullDrops);
}

}  // namespace

std::vector<std::string> FormatFidelity(const engine::TFidelityReport& report, bool json) {
  // Text output is the engine's table unchanged; only the JSON form is built here.
  if (!json) return engine::FidelityTable(report);
  JsonLine line;
  line.Add("type", "report").Add("measured", report.Measured).Add("seed", report.Seed).Add("seconds", report.Seconds);
  // An unmeasured report carries only its type, flag, seed and seconds, without per-direction
  // members.
  if (report.Measured) {
    AddDirection(line, "in", report.In);
    AddDirection(line, "out", report.Out);
  }
  return {line.Text()};
}

}  // namespace runner
