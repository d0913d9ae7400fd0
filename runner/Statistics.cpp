#include "runner/Statistics.h"

#include "config/ShapingRate.h"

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
  // The precision follows the quotient, not its rounded text: 10239 bytes show as "10.00 KB".
  return config::ScaledText(static_cast<double>(count) / divisor, unit);
}

TPacketTotals PacketTotals(const engine::TEngineCounters& c) {
  // The daemon's drops are frames the link lost as surely as the engine's.
  return {c.InDropped + c.OutDropped + c.DaemonDropped, c.InDelayed + c.OutDelayed, c.InDuplicated + c.OutDuplicated,
          c.InReordered + c.OutReordered, c.InCorrupted + c.OutCorrupted};
}

std::array<TStatisticsRow, kStatisticsRowCount> StatisticsRows(const engine::TEngineCounters& c) {
  const TPacketTotals t = PacketTotals(c);
  return {{
      {"Bytes Received / Sent", FormatByteCount(c.InReleasedBytes) + " / " + FormatByteCount(c.OutReleasedBytes)},
      {"Packets Dropped", std::to_string(t.Dropped)},
      {"Packets Delayed", std::to_string(t.Delayed)},
      {"Packets Duplicated", std::to_string(t.Duplicated)},
      {"Packets Reordered", std::to_string(t.Reordered)},
      {"Packets Corrupted", std::to_string(t.Corrupted)},
  }};
}

}  // namespace runner
