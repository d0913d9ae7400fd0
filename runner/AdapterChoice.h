#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "driverapi/Records.h"
#include "netinfo/Adapters.h"

// Which adapter a run emulates, among the items the window's adapter box would list
// (netinfo::BuildAdapterItems): each item is a display text and a 1-based position in the daemon's
// adapter list.
namespace runner {

enum class TAdapterSource { Option, Profile, Default };

struct TAdapterChoice {
  int Item = 0;  // index into the items
  TAdapterSource Source = TAdapterSource::Default;

  bool operator==(const TAdapterChoice&) const = default;
};

// By `adapterOption` when it is not empty: an item whose interface name, else whose display text,
// equals it. Else by the profile's `cardIndex` when it is not blank: an integer is a position
// among the items (a negative one, which a profile saved with no adapter chosen holds, counts as
// blank), any other text a display text. Else `defaultItem`. Throws platform::Error when the
// option or the profile names no item, or when there are no items at all: emulating some other
// adapter than the one asked for could cut the very link a remote user is working over.
TAdapterChoice ChooseAdapter(const std::vector<netinfo::AdapterItem>& items, const driverapi::AdapterList& list,
                             std::string_view adapterOption, std::string_view cardIndex, int defaultItem);

// The interface name of the adapter at a 0-based position of the list: its device name without
// "\DEVICE\". Empty outside the list.
std::string InterfaceName(const driverapi::AdapterList& list, int index);
// "aa:bb:cc:dd:ee:ff" in lower case; empty outside the list.
std::string MacText(const driverapi::AdapterList& list, int index);

}  // namespace runner
