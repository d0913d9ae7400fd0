#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "driverapi/DriverApi.h"
#include "driverapi/Records.h"
#include "netinfo/AdapterConfig.h"
#include "platform/Netlink.h"

// The adapters a user may emulate on: the driver's list less those that cannot carry an
// emulation, each shown by its connection name. The window puts the items into its adapter box and
// keeps the driver's list; every later use of an adapter goes through the item's position in it.
namespace netinfo {

inline constexpr std::string_view kNoInterfacesText = "Unable to find any network interfaces";

struct AdapterItem {
  std::string Text;   // the connection name
  int Position = 0;   // 1-based position in the driver's AdapterList

  friend bool operator==(const AdapterItem&, const AdapterItem&) = default;
};

// Refills `list` from the driver and returns the items in list order, skipping the adapters the
// driver calls WAN adapters and those whose link state answers "disconnected" (a failed link-state
// query keeps the adapter). Connection names come from `links`. Throws
// platform::Error(kNoInterfacesText) when the driver's list is unavailable or empty; a list whose
// adapters are all skipped gives no items and no error.
std::vector<AdapterItem> BuildAdapterItems(driverapi::DriverApi& driver, driverapi::AdapterList& list,
                                           const std::vector<platform::LinkInfo>& links);
// The same with the interfaces of the calling thread's network namespace.
std::vector<AdapterItem> BuildAdapterItems(driverapi::DriverApi& driver, driverapi::AdapterList& list);

// The position in `items` to preselect: that of the first item whose adapter has the hardware
// address of the first interface in `config` with a non-zero hardware address and a default
// gateway. 0 when there is no such interface or no item for it.
int SelectDefaultAdapter(const std::vector<AdapterItem>& items, const driverapi::AdapterList& list,
                         const TAdapterConfigList& config);
// The same with the configuration of the calling thread's network namespace.
int SelectDefaultAdapter(const std::vector<AdapterItem>& items, const driverapi::AdapterList& list);

}  // namespace netinfo
