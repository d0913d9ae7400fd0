#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>
#include <vector>

#include "driver/core/EventHandle.h"
#include "platform/FileDescriptor.h"

// Who may use the control socket, and which descriptors a client may hand in.
namespace driver::server {

inline constexpr const char* kAccessGroup = "tsrdrv";

// The gid of group "tsrdrv", or nothing when the system has no such group.
std::optional<gid_t> AccessGroup();

// The supplementary groups on the "Groups:" line of a /proc/<pid>/status text; nothing when the
// text has no such line.
std::optional<std::vector<gid_t>> ParseStatusGroups(std::string_view status);

// Whether the peer behind `socket` may be served: uid 0, the daemon's own effective uid, or a
// member of `group` (primary gid, the supplementary groups of the peer process, or failing those
// the groups of the uid's user).
bool PeerAllowed(int socket, std::optional<gid_t> group);

// An event made from a descriptor a client passed; null (and the descriptor closed) when it is not
// an eventfd.
EventRef EventFromDescriptor(platform::FileDescriptor fd);

}  // namespace driver::server
