#pragma once

#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "config/EmulationSettings.h"
#include "config/ShapingRate.h"
#include "platform/SettingsStore.h"
#include "selection/Groups.h"
#include "selection/TrafficFilter.h"

namespace config {

// Where the settings are kept between runs: the same document as a profile file, as one binary value.
inline constexpr std::string_view kProfileStoreKey = "Software\\Tessaro\\Tessaro Linkwarp";
inline constexpr std::string_view kProfileStoreValue = "Configuration";

// What a profile reads and writes: the caller's plain values (the window's or the runner's, used
// on one thread), never the engine's. The caller hands them to the engine afterwards, which copies
// them under its own locks.
struct TProfileState {
  TEmulationSettings& Settings;
  TShapingRateTable& Rates;
  selection::TTrafficFilter& Filter;
  selection::TGroupList& Groups;
};

// The profile document, UTF-8 with an XML declaration, indented. The rate table is written in its
// order without the "Unlimited" entry; the resolutions and MaxQueueSize are not part of a profile.
std::string WriteProfileDocument(const TProfileState& state);

// Reads a profile document into the state. Any bytes are accepted as input: a document that is not
// well-formed, has another root, holds a value that does not convert or a rate the parser rejects
// throws platform::Error with the reason alone. Values read before the failure stay; the rate table
// is replaced only once the whole rate list has been read.
// Booleans read true only for "true" in any letter case (surrounding blanks ignored); any other
// text reads as false. Integers are decimal, signed 32-bit, surrounding blanks ignored.
void ReadProfileDocument(std::string_view bytes, TProfileState& state);

// Saves the document to the file (replacing it), or, for an empty name, into the store's
// "Configuration" value and then writes the store out. A null store means there is nowhere to save
// the settings, and nothing is written. Failures throw platform::Error
// "Unable to save the profile: " followed by the reason.
void SaveProfile(const std::string& fileName, const TProfileState& state,
                 platform::SettingsStore* store);

// Loads from the file, or, for an empty name, from the store's "Configuration" value. Returns false
// and changes nothing when there are no bytes (an empty file, a null store, a missing or empty
// value, a value that is not binary); true when the document was read completely. Failures throw
// platform::Error "Unable to open the profile: " followed by the reason.
bool LoadProfile(const std::string& fileName, TProfileState& state,
                 const platform::SettingsStore* store);

// The `groups` and `filter` children of a profile's root.
// Saving appends both. Loading always empties the group list, refills it from `groups` and, when
// the root has `filter`, overwrites every field of the filter except its Groups pointer; a filter
// address that is neither IPv4, IPv6 nor an integer, or a filter without `source`, `destination`
// or an endpoint's `port`, throws platform::Error, leaving what was read so far.
void SaveFilterAndGroups(pugi::xml_node root, const selection::TTrafficFilter& filter,
                         const selection::TGroupList& groups);
void LoadFilterAndGroups(pugi::xml_node root, selection::TTrafficFilter& filter,
                         selection::TGroupList& groups);

}  // namespace config
