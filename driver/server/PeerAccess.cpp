/*
 * Decides whether a control-socket peer may be served, and recognises eventfds a client passes in.
 * PeerAllowed reads the peer's credentials through SO_PEERCRED and accepts root or the daemon's
 * effective uid. Otherwise it looks for the access group in the peer's primary gid, then in the
 * Groups line of its /proc status. When that file cannot be read, it uses the user's group list
 * instead. The user and group lookups use reentrant calls with a fixed scratch buffer.
 */
#include "driver/server/PeerAccess.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace driver::server {

namespace {

// An entry whose strings need more than this makes the reentrant lookup fail, and the caller then
// reports nothing found.
constexpr std::size_t kLookupBuffer = 16384;

std::optional<std::vector<gid_t>> ProcessGroups(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return ParseStatusGroups(text.str());
}

std::vector<gid_t> UserGroups(uid_t uid, gid_t gid) {
  std::vector<char> storage(kLookupBuffer);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, storage.data(), storage.size(), &found) != 0 || found == nullptr) return {};
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // With 64 slots too few, getgrouplist returns -1 and sets count to the number needed; the second
  // try uses that count, clamped to 0..65536.
  if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(std::clamp(count, 0, 65536)));
    if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) return {};
  }
  // count now holds the number found, so 3 groups trims the vector to 3.
  groups.resize(static_cast<std::size_t>(std::max(count, 0)));
  return groups;
}

}  // namespace

std::optional<gid_t> AccessGroup() {
  std::vector<char> storage(kLookupBuffer);
  group entry{};
  group* found = nullptr;
  if (::getgrnam_r(kAccessGroup, &entry, storage.data(), storage.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return found->gr_gid;
}

std::optional<std::vector<gid_t>> ParseStatusGroups(std::string_view status) {
  constexpr std::string_view key = "Groups:";
  std::size_t at = 0;
  while (at < status.size()) {
    std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    const std::string_view line = status.substr(at, end - at);
    // Past the last line, which may lack a newline, at exceeds size and the loop ends.
    at = end + 1;
    if (!line.starts_with(key)) continue;
    std::vector<gid_t> groups;
    const char* next = line.data() + key.size();
    const char* const last = line.data() + line.size();
    // Numbers are separated by spaces or tabs, and parsing stops at any other character, keeping
    // what was read: "Groups:\t4 27 x" gives {4, 27}. An empty line gives an empty list, not
    // nothing.
    while (next < last) {
      if (*next == ' ' || *next == '\t') {
        ++next;
        continue;
      }
      gid_t value = 0;
      const auto [ptr, error] = std::from_chars(next, last, value);
      if (error != std::errc()) break;
      groups.push_back(value);
      next = ptr;
    }
    return groups;
  }
  return std::nullopt;
}

bool PeerAllowed(int socket, std::optional<gid_t> group) {
  ucred peer{};
  socklen_t size = sizeof peer;
  // A short answer is refused like a failed call.
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return false;
  if (peer.uid == 0 || peer.uid == ::geteuid()) return true;
  if (!group) return false;
  if (peer.gid == *group) return true;
  auto groups = ProcessGroups(peer.pid);
  if (!groups) groups = UserGroups(peer.uid, peer.gid);
  return std::find(groups->begin(), groups->end(), *group) != groups->end();
}

EventRef EventFromDescriptor(platform::FileDescriptor fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
  char target[64];
  // readlink does not terminate the text, so only length bytes are compared; a target longer than
  // 64 bytes is cut short and never matches.
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  if (length <= 0 || std::string_view(target, static_cast<std::size_t>(length)) != "anon_inode:[eventfd]")
    return nullptr;
  return std::make_shared<EventHandle>(std::move(fd));
}

}  // namespace driver::server
