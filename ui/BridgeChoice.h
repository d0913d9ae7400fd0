#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/Preferences.h"
#include "driverapi/Records.h"
#include "netinfo/Adapters.h"

// What the "Ethernet Bridge" dialog decides, apart from its widgets: which entries its two lists
// start on, whether a choice may be kept, and the setting it becomes.
namespace ui {

inline constexpr std::string_view kBridgeSidesMissingText = "Both adapters must be specified";
inline constexpr std::string_view kBridgeNotEthernetText = "Both adapters must be Ethernet (802.3) adapters";
inline constexpr std::string_view kBridgeSameAdapterText = "The two bridged adapters must be different";

// Positions in the adapter items (the window's adapter box), -1 for no selection.
struct TBridgeChoice {
  bool Enabled = false;
  int ItemA = -1;
  int ItemB = -1;
  bool operator==(const TBridgeChoice&) const = default;
};

// The lists start on the items of the stored adapters (none when a name is no longer listed).
TBridgeChoice InitialBridgeChoice(const config::TBridgePreferences& stored,
                                  const std::vector<netinfo::AdapterItem>& items, const driverapi::AdapterList& list);

// The first problem and the list to focus (0 the first, 1 the second); nothing when the choice is
// good. Unchosen sides come first, then a medium other than 802.3, then one adapter on both sides
// (which would send every frame back out of the port it came in through).
struct TBridgeProblem {
  int Side = 0;
  std::string Message;
};
std::optional<TBridgeProblem> CheckBridgeChoice(const TBridgeChoice& choice,
                                                const std::vector<netinfo::AdapterItem>& items,
                                                const driverapi::AdapterList& list);

// The stored setting for a good choice: the full 256-byte device names and the check box.
config::TBridgePreferences BridgePreferencesOf(const TBridgeChoice& choice,
                                               const std::vector<netinfo::AdapterItem>& items,
                                               const driverapi::AdapterList& list);

}  // namespace ui
