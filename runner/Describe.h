#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/EmulationSettings.h"
#include "config/ShapingRate.h"

// What --check prints: the settings a run would apply, one line per section, in words.
namespace runner {

// `filterScope` is the traffic filter's selection::TFilterScope, which lives in the engine rather
// than in the settings value.
std::vector<std::string> DescribeSettings(const config::TEmulationSettings& settings,
                                          const config::TShapingRateTable& rates, std::uint8_t filterScope);

}  // namespace runner
