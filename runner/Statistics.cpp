#include "runner/Statistics.h"

#include <cstdio>

namespace runner {

std::string FormatByteCount(std::uint64_t count) {
  if (count < 1000) return std::to_string(count);
  double divisor = 1024.0 * 1024.0 * 1024.0;
  const char* unit = "GB";
  if (count < 1000ull * 1000) {
    divisor = 1024.0;
    unit = "KB";
  } else if (count < 1000ull * 1000 * 1000) {
    divisor = 1024.0 * 1024.0;
    unit = "MB";
  }
  const double quotient = static_cast<double>(count) / divisor;
  // The precision follows the quotient, not its rounded text: 10239 bytes show as "10.00 KB".
  char text[64];
  if (quotient < 10) {
    std::snprintf(text, sizeof text, "%.2f %s", quotient, unit);
  } else if (quotient < 100) {
    std::snprintf(text, sizeof text, "%.1f %s", quotient, unit);
  } else {
    std::snprintf(text, sizeof text, "%.0f %s", quotient, unit);
  }
  return text;
}

std::array<TStatisticsRow, kStatisticsRowCount> StatisticsRows(const engine::TEngineCounters& c) {
  return {{
      {"Bytes Received / Sent", FormatByteCount(c.InReleasedBytes) + " / " + FormatByteCount(c.OutReleasedBytes)},
      {"Packets Dropped", std::to_string(c.InDropped + c.OutDropped)},
      {"Packets Delayed", std::to_string(c.InDelayed + c.OutDelayed)},
      {"Packets Duplicated", std::to_string(c.InDuplicated + c.OutDuplicated)},
      {"Packets Reordered", std::to_string(c.InReordered + c.OutReordered)},
      {"Packets Corrupted", std::to_string(c.InCorrupted + c.OutCorrupted)},
  }};
}

}  // namespace runner
