#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <optional>
#include <string>

#include "platform/FileDescriptor.h"

// Where the control socket goes, checked before anything is made there (driver/PROTOCOL.md,
// Access). The daemon runs as root: a by-path chmod in a directory another user can change follows
// whatever link that user swaps in, so the directory must be root's alone.
namespace driver::server {

// The socket's directory, opened and checked, and the socket's name in it.
struct SocketPlace {
  std::string Path;
  platform::FileDescriptor Directory;
  std::string Name;
};

// The address of a socket path; throws SystemError("bind <path>", ENAMETOOLONG) when it does not fit.
sockaddr_un AddressOf(const std::string& path);

// Checks that a socket may be created at `path`: its directory is owned by root (or the daemon's
// effective user) and writable by nobody else, and the path holds nothing or a stale socket (one
// nobody listens on). Throws platform::Error naming the directory or the path otherwise: a file of
// any other kind, a symbolic link included, is never replaced, and a live socket is another
// daemon's.
SocketPlace CheckSocketPlace(const std::string& path);

// Binds and listens under a temporary name beside the socket, gives it mode 0660 and `group` (mode
// 0600 when there is no group or it cannot be set), then renames it over the path: clients never
// see a path that does not accept yet, nor one with other permissions. Throws SystemError naming
// the failed call; nothing is left at the temporary name.
void CreateSocketFile(int listener, const SocketPlace& place, std::optional<gid_t> group, int backlog);

}  // namespace driver::server
