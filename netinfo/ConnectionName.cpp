/*
 * Maps a device name to the name users know the adapter by: it takes the interface name out of the
 * device name, finds the link with exactly that name, and prefers the link's alias. Whenever no
 * interface name or no matching link is found, the device name comes back unchanged.
 */
#include "netinfo/ConnectionName.h"

#include <algorithm>
#include <optional>

#include "driverapi/DriverApi.h"
#include "platform/SystemError.h"

namespace netinfo {

std::string ConnectionName(const platform::LinkInfo& link) { return link.Alias.empty() ? link.Name : link.Alias; }

std::string GetConnectionName(std::string_view deviceName, const std::vector<platform::LinkInfo>& links) {
  const std::optional<std::string_view> interfaceName = driverapi::InterfaceNameOf(deviceName);
  if (!interfaceName) return std::string(deviceName);
  const auto link = std::find_if(links.begin(), links.end(),
                                 [&](const platform::LinkInfo& l) { return l.Name == *interfaceName; });
  return link == links.end() ? std::string(deviceName) : ConnectionName(*link);
}

std::string GetConnectionName(std::string_view deviceName) { return GetConnectionName(deviceName, ListLinksOrNone()); }

// The socket opens here, inside the try, so an open failure is caught too; any platform::Error
// gives an empty list, and GetConnectionName then returns the device name.
std::vector<platform::LinkInfo> ListLinksOrNone() {
  try {
    platform::NetlinkSocket netlink;
    return platform::ListLinks(netlink);
  } catch (const platform::Error&) {
    return {};
  }
}

}  // namespace netinfo
