/*
 * Converts between three views of an adapter: the index of an entry in the adapter items, that
 * entry's 1-based Position into the driver's AdapterList, and the fixed-size device name kept in
 * the preferences. InitialBridgeChoice goes from stored names to items, while CheckBridgeChoice
 * and BridgePreferencesOf go from items to list indexes. The helpers return -1 whenever a step
 * falls out of range, so a stale or missing selection counts as unchosen.
 */
#include "ui/BridgeChoice.h"

#include <algorithm>
#include <cstring>

#include "driverapi/DriverApi.h"

namespace ui {

namespace {

// The AdapterList index (0-based) an item stands for, or -1.
int ListIndexOf(int item, const std::vector<netinfo::AdapterItem>& items, const driverapi::AdapterList& list) {
  if (item < 0 || static_cast<std::size_t>(item) >= items.size()) return -1;
  // Position is 1-based, so an item with Position 3 maps to list index 2, and a Position of 0
  // yields -1.
  const int index = items[static_cast<std::size_t>(item)].Position - 1;
  if (index < 0 || static_cast<std::size_t>(index) >= driverapi::ListedCount(list)) return -1;
  return index;
}

int ItemOfName(const config::TAdapterName& name, const std::vector<netinfo::AdapterItem>& items,
               const driverapi::AdapterList& list) {
  // The stored name may fill the whole array with no terminator, so strnlen keeps the length
  // within the array; an empty name means no selection.
  const std::string_view text(name.data(), ::strnlen(name.data(), name.size()));
  if (text.empty()) return -1;
  // The driver's index is matched against the items' Position values, and the first item with that
  // position wins.
  const int position = driverapi::FindAdapterIndex(list, text);
  if (position < 0) return -1;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].Position == position) return static_cast<int>(i);
  return -1;
}

config::TAdapterName NameOf(int index, const driverapi::AdapterList& list) {
  config::TAdapterName name{};
  static_assert(sizeof(list.Names[0]) == config::kAdapterNameSize);
  // The whole entry is copied, including any bytes after its terminator; the static_assert keeps
  // the list entry and the stored name the same size.
  std::memcpy(name.data(), list.Names[index], name.size());
  return name;
}

}  // namespace

TBridgeChoice InitialBridgeChoice(const config::TBridgePreferences& stored,
                                  const std::vector<netinfo::AdapterItem>& items, const driverapi::AdapterList& list) {
  TBridgeChoice choice;
  choice.Enabled = stored.Enabled;
  choice.ItemA = ItemOfName(stored.AdapterA, items, list);
  choice.ItemB = ItemOfName(stored.AdapterB, items, list);
  return choice;
}

std::optional<TBridgeProblem> CheckBridgeChoice(const TBridgeChoice& choice,
                                                const std::vector<netinfo::AdapterItem>& items,
                                                const driverapi::AdapterList& list) {
  const int a = ListIndexOf(choice.ItemA, items, list);
  const int b = ListIndexOf(choice.ItemB, items, list);
  // When both sides are missing, side 0 is reported because A is checked first.
  if (a < 0 || b < 0) return TBridgeProblem{a < 0 ? 0 : 1, std::string(kBridgeSidesMissingText)};
  // Only medium 0 is accepted. A non-Ethernet first side is reported before the second.
  if (list.Medium[a] != 0 || list.Medium[b] != 0)
    return TBridgeProblem{list.Medium[a] != 0 ? 0 : 1, std::string(kBridgeNotEthernetText)};
  // The same list index on both sides is reported on the second list.
  if (a == b) return TBridgeProblem{1, std::string(kBridgeSameAdapterText)};
  return std::nullopt;
}

config::TBridgePreferences BridgePreferencesOf(const TBridgeChoice& choice,
                                               const std::vector<netinfo::AdapterItem>& items,
                                               const driverapi::AdapterList& list) {
  config::TBridgePreferences preferences;
  preferences.Enabled = choice.Enabled;
  const int a = ListIndexOf(choice.ItemA, items, list);
  const int b = ListIndexOf(choice.ItemB, items, list);
  // A side that cannot be resolved keeps the default-constructed name.
  if (a >= 0) preferences.AdapterA = NameOf(a, list);
  if (b >= 0) preferences.AdapterB = NameOf(b, list);
  return preferences;
}

}  // namespace ui
