#pragma once

#include <string>

namespace driver::linux_binding {

// IPv6 off on one interface of the calling thread's namespace, so it sends no router
// solicitations, neighbour discovery or MLD of its own. A kernel without IPv6 counts as done.
// Throws SystemError("disable_ipv6 <interface>"), EINVAL for a name that is no interface name.
void DisableIpv6(const std::string& interfaceName);

}  // namespace driver::linux_binding
