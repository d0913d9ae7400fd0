/*
 * Checks and creates the daemon's Unix seqpacket control socket. CheckSocketPlace checks that the
 * path fits a socket address, opens its directory through OpenOwnDirectory, and refuses the name
 * unless it is absent or holds a socket that a non-blocking probe finds nobody listening on.
 * CreateSocketFile works through the directory descriptor from that check: it binds under a ".new"
 * name, sets group and mode, listens, then renames over the final name.
 */
#include "driver/server/SocketFile.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/OwnDirectory.h"
#include "platform/SystemError.h"

namespace driver::server {

namespace {

// A listener answers a non-blocking connect at once, or with EAGAIN while its queue is full; a
// socket file whose daemon has gone answers ECONNREFUSED.
bool SomeoneListens(const std::string& path) {
  // The descriptor closes on return; non-blocking so the connect never waits on a full queue.
  platform::FileDescriptor probe(
      platform::SystemCall("socket", ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)));
  const sockaddr_un address = AddressOf(path);
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  // Any other error, EAGAIN included, counts as a listener, so a doubtful socket is kept rather
  // than replaced.
  return errno != ECONNREFUSED && errno != ENOENT;
}

}  // namespace

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must keep room for a terminating zero, which the zeroed address supplies.
  if (path.empty() || path.size() >= sizeof address.sun_path)
    throw platform::SystemError("bind " + path, ENAMETOOLONG);
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

SocketPlace CheckSocketPlace(const std::string& path) {
  AddressOf(path);
  const auto slash = path.rfind('/');
  SocketPlace place;
  place.Path = path;
  place.Name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (place.Name.empty()) throw platform::Error(path + " names a directory, not a socket");
  // "sock" gives ".", "/sock" gives "/", "/run/d/sock" gives "/run/d".
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  place.Directory = platform::OpenOwnDirectory(directory, "socket directory");

  struct stat entry {};
  // A symbolic link is examined itself, not followed, so it fails S_ISSOCK and is refused.
  if (::fstatat(place.Directory.get(), place.Name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) platform::ThrowSystemError("stat " + path);
  } else if (!S_ISSOCK(entry.st_mode)) {
    throw platform::Error(path + " exists and is not a socket; refusing to replace it");
  } else if (SomeoneListens(path)) {
    throw platform::Error(path + " is served by another daemon");
  }
  return place;
}

void CreateSocketFile(int listener, const SocketPlace& place, std::optional<gid_t> group, int backlog) {
  const int directory = place.Directory.get();
  std::string temporary = place.Name + ".new";
  std::string temporaryPath = place.Path + ".new";
  // With a 108-byte sun_path, a 104-byte path plus ".new" no longer fits.
  if (temporaryPath.size() >= sizeof(sockaddr_un{}.sun_path)) {
    // No room for the suffix: bound at the path itself, in place of the stale socket checked before.
    temporary = place.Name;
    temporaryPath = place.Path;
  }
  // Only root can have left anything at this name (a start that died half-way).
  ::unlinkat(directory, temporary.c_str(), 0);
  const sockaddr_un address = AddressOf(temporaryPath);
  platform::SystemCall("bind", ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address));
  try {
    mode_t mode = 0600;
    // A failed chown silently keeps mode 0600.
    if (group && ::fchownat(directory, temporary.c_str(), static_cast<uid_t>(-1), *group, AT_SYMLINK_NOFOLLOW) == 0)
      mode = 0660;
    platform::SystemCall("chmod", ::fchmodat(directory, temporary.c_str(), mode, AT_SYMLINK_NOFOLLOW));
    // Listening before the rename means the final path accepts from the moment it appears.
    platform::SystemCall("listen", ::listen(listener, backlog));
    if (temporary != place.Name)
      platform::SystemCall("rename", ::renameat(directory, temporary.c_str(), directory, place.Name.c_str()));
  } catch (...) {
    ::unlinkat(directory, temporary.c_str(), 0);
    throw;
  }
}

}  // namespace driver::server
