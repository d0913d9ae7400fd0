#include "runner/Report.h"

#include <ctime>

namespace runner {

namespace {

std::string Pair(const char* name, std::uint64_t in, std::uint64_t out) {
  return std::string(" ") + name + "=" + std::to_string(in) + "/" + std::to_string(out);
}

std::string Effects(const engine::TEngineCounters& c) {
  return Pair("dropped", c.InDropped, c.OutDropped) + Pair("delayed", c.InDelayed, c.OutDelayed) +
         Pair("duplicated", c.InDuplicated, c.OutDuplicated) + Pair("reordered", c.InReordered, c.OutReordered) +
         Pair("corrupted", c.InCorrupted, c.OutCorrupted);
}

std::string LocalTime(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

}  // namespace

std::string FormatHeader() {
  return "Emulation started. Each second: local time, bytes in/out that second, and the run's "
         "dropped/delayed/duplicated/reordered/corrupted frames as in/out";
}

std::string FormatTickLine(const engine::TTick& tick) {
  return LocalTime(tick.Sample.Time) + " in=" + std::to_string(tick.Sample.Incoming) +
         " out=" + std::to_string(tick.Sample.Outgoing) + Effects(tick.Counters);
}

std::string FormatSummary(int seconds, std::uint64_t bytesIn, std::uint64_t bytesOut,
                          const engine::TEngineCounters& counters) {
  return "Summary: " + std::to_string(seconds) + " s in=" + std::to_string(bytesIn) +
         " out=" + std::to_string(bytesOut) + Effects(counters);
}

}  // namespace runner
