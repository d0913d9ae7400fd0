#pragma once

#include "config/EmulationSettings.h"
#include "selection/Groups.h"
#include "selection/TrafficFilter.h"
#include "config/ShapingRate.h"
#include "engine/Engine.h"

namespace engine {

// Copies the settings of one section (or all) into the engine, also while an emulation runs.
// Every call also writes the direction. A failure (a rate that cannot be set, a bad port list, a
// choice outside its list) ends the apply there: sections already written stay written, the rest
// keep their old values. A port-blocking-only apply parses the list aside first, so a bad list
// leaves the previous one in force.
void ApplySettings(TEngine& engine, TSettingsSection section, const config::TEmulationSettings& settings,
                   const config::TShapingRateTable& rates);

// Copies the traffic filter and the groups it refers to into the engine, also while an emulation
// runs: the next frame sees both. The copy refers to the engine's own groups, whatever the given
// filter's group pointer says.
void ApplyFilter(TEngine& engine, const selection::TTrafficFilter& filter, const selection::TGroupList& groups);

}  // namespace engine
