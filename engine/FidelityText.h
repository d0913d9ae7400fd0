#pragma once

#include <string>
#include <vector>

#include "engine/Fidelity.h"

namespace engine {

// The fidelity report as a table for people: a title line, a header and one row per measure, each
// with the incoming and the outgoing column. Numbers use the current LC_NUMERIC decimal point, as
// the statistics list does. The headless runner prints it, the window shows and saves it.
std::vector<std::string> FidelityTable(const TFidelityReport& report);

}  // namespace engine
