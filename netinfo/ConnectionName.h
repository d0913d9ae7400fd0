#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/Netlink.h"

// The name users know an adapter by. A device name is "\DEVICE\" followed by the interface name;
// the connection name is the interface's alias when one is set, else the interface name.
namespace netinfo {

// Alias when set, else the interface name.
std::string ConnectionName(const platform::LinkInfo& link);

// The connection name of the interface the device name stands for, looked up among `links`.
// The device name itself when it does not name one of them (or is too short to name any).
std::string GetConnectionName(std::string_view deviceName, const std::vector<platform::LinkInfo>& links);

// The same among the interfaces of the calling thread's network namespace; the device name when
// they cannot be listed.
std::string GetConnectionName(std::string_view deviceName);

// The interfaces of the calling thread's network namespace; none when they cannot be listed.
std::vector<platform::LinkInfo> ListLinksOrNone();

}  // namespace netinfo
