#pragma once

#include "config/EmulationSettings.h"
#include "config/Profile.h"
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

// What the profile functions read and write: the caller's settings value and rate table, and the
// engine's live filter and groups, which the profile code touches only inside ParamsLock.
config::TProfileState ProfileState(TEngine& engine, config::TEmulationSettings& settings,
                                   config::TShapingRateTable& rates) NO_THREAD_SAFETY_ANALYSIS;

}  // namespace engine
