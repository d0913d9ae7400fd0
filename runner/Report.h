#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/Controller.h"
#include "runner/AdapterChoice.h"

// What the runner prints on standard output, as text for people or, with --json, as one JSON
// object per line for scripts (the field names are fixed; README.md lists them).
//
// Text, one line per second: local time, the second's incoming and outgoing bytes, then the six
// rows of the window's statistics list:
//   12:00:01 in=196 out=196 | Bytes Received / Sent: 1.17 KB / 1.17 KB | Packets Dropped: 0 | ...
namespace runner {

struct TAdapterLine {
  int Item = 0;           // position among the adapter items, what a profile's cardindex holds
  std::string Text;       // display text
  std::string Interface;  // interface name
  std::string Mac;
};

enum class TStopReason { RunTime, Signal, DriverLost, AdapterLost };

struct TRunSummary {
  int Seconds = 0;
  // The sums of the per-second lines; bytes released after the last whole second are only in
  // the counters.
  std::uint64_t BytesIn = 0;
  std::uint64_t BytesOut = 0;
  engine::TEngineCounters Counters;
  TStopReason Reason = TStopReason::Signal;
};

// --list-adapters: a header and one line per adapter as text; one object per adapter as JSON.
std::vector<std::string> FormatAdapterList(const std::vector<TAdapterLine>& adapters, int defaultItem, bool json);
// The adapter a run chose, printed before it starts.
std::string FormatChosenAdapter(const TAdapterLine& adapter, TAdapterSource source, bool json);
// The seed goes with the start: --seed with it makes the run's decisions again.
std::string FormatStarted(const TAdapterLine& adapter, int runTime, std::uint64_t seed, bool json);
// `second` counts from 1.
std::string FormatSecond(const engine::TTick& tick, int second, bool json);
std::string FormatSummary(const TRunSummary& summary, bool json);
// The run's fidelity report: engine::FidelityTable's lines, or one "report" JSON line whose members
// are named "in_..." and "out_..." per direction (README.md lists them).
std::vector<std::string> FormatFidelity(const engine::TFidelityReport& report, bool json);

// "HH:MM:SS" and "YYYY-MM-DDTHH:MM:SS+hh:mm", in the local time zone.
std::string LocalClockText(std::chrono::system_clock::time_point time);
std::string LocalIsoText(std::chrono::system_clock::time_point time);

}  // namespace runner
