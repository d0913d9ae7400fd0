#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/EngineState.h"

// The statistics list as the window shows it: six rows, each a caption and a value text.
namespace runner {

// Below 1000 the decimal count; then KB, MB, GB with thresholds in powers of 1000 and divisors in
// powers of 1024 (1000 bytes show as "0.98 KB"), "%.2f" below 10, "%.1f" below 100, else "%.0f".
// The decimal separator is that of the current LC_NUMERIC locale.
std::string FormatByteCount(std::uint64_t count);

// The packet counters with both directions added, as the rows and the JSON lines show them.
// Dropped includes the frames the daemon dropped before the engine saw them.
struct TPacketTotals {
  std::uint64_t Dropped = 0;
  std::uint64_t Delayed = 0;
  std::uint64_t Duplicated = 0;
  std::uint64_t Reordered = 0;
  std::uint64_t Corrupted = 0;
};
TPacketTotals PacketTotals(const engine::TEngineCounters& counters);

struct TStatisticsRow {
  std::string_view Caption;
  std::string Value;
};

inline constexpr std::size_t kStatisticsRowCount = 6;

// "Bytes Received / Sent", "Packets Dropped", "Packets Delayed", "Packets Duplicated",
// "Packets Reordered", "Packets Corrupted", in that order; packet rows add both directions.
std::array<TStatisticsRow, kStatisticsRowCount> StatisticsRows(const engine::TEngineCounters& counters);

}  // namespace runner
