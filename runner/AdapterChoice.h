#pragma once

#include <string>
#include <string_view>

#include "driverapi/Records.h"

// Which adapter of the daemon's list a run emulates.
namespace runner {

// The 0-based position to emulate. A non-empty `adapterOption` (an interface name) must name a
// listed adapter, else platform::Error "Adapter not found: NAME". Otherwise the profile's
// `cardIndex` decides: decimal text is a 0-based position, other text an interface name; an empty,
// out-of-range or unknown value falls back to the first adapter, because a profile written on
// another machine names adapters this one may not have. -1 only when the list is empty.
int ChooseAdapter(const driverapi::AdapterList& list, std::string_view adapterOption, std::string_view cardIndex);

// The interface name of the adapter at a 0-based position: its device name without "\DEVICE\".
std::string InterfaceName(const driverapi::AdapterList& list, int index);

}  // namespace runner
