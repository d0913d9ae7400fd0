#pragma once

#include <string>

#include "engine/Controller.h"

// What the runner prints: one line per second and a summary, in a fixed format for scripts.
//
//   HH:MM:SS in=BYTES out=BYTES dropped=IN/OUT delayed=IN/OUT duplicated=IN/OUT reordered=IN/OUT corrupted=IN/OUT
//
// The time is local; in/out are the bytes released in that second; the effect counters are the
// run's totals so far, incoming/outgoing.
namespace runner {

// Printed once the emulation runs, before the first second's line.
std::string FormatHeader();
std::string FormatTickLine(const engine::TTick& tick);
// "Summary: SECONDS s in=BYTES out=BYTES dropped=IN/OUT ..." with the byte totals of all seconds.
std::string FormatSummary(int seconds, std::uint64_t bytesIn, std::uint64_t bytesOut,
                          const engine::TEngineCounters& counters);

}  // namespace runner
