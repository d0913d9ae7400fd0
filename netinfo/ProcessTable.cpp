/*
 * Walks a proc tree to map socket inodes to process ids, reading the descriptor links under every
 * numeric directory, and names a process from its exe link, then its comm file, then its id.
 * Directory streams own their descriptors through a unique_ptr, so every return closes them.
 * Processes and entries that cannot be read are skipped without an error, so the owner map may be
 * partial.
 */
#include "netinfo/ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <memory>

#include "platform/FileDescriptor.h"

namespace netinfo {
namespace {

// Enough for any path the kernel prints for /proc/<pid>/exe.
constexpr std::size_t kLinkBuffer = 4096;

struct CloseDirectory {
  void operator()(DIR* directory) const noexcept { ::closedir(directory); }
};
using Directory = std::unique_ptr<DIR, CloseDirectory>;

// Takes ownership of fd; a null directory when it cannot be read.
Directory OpenDirectory(int fd) {
  // A failed open or openat passes -1 here and becomes a null directory, so callers test one
  // value.
  if (fd < 0) return nullptr;
  DIR* directory = ::fdopendir(fd);
  // fdopendir takes the descriptor only on success, so on failure it is closed here.
  if (directory == nullptr) ::close(fd);
  return Directory(directory);
}

std::optional<std::uint32_t> ProcessIdOf(std::string_view name) {
  std::uint32_t id = 0;
  const auto result = std::from_chars(name.data(), name.data() + name.size(), id);
  // Names that are not wholly decimal, that are 0, or that overflow 32 bits are refused, so ".",
  // ".." and "self" are skipped.
  if (result.ec != std::errc() || result.ptr != name.data() + name.size() || id == 0) return std::nullopt;
  return id;
}

std::optional<std::string> ReadLink(const std::string& path) {
  char buffer[kLinkBuffer];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  // readlink truncates without saying so; a result that fills the buffer may be cut and is
  // refused.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

void CollectSockets(int procFd, std::uint32_t processId, SocketOwners& owners) {
  const std::string fdPath = std::to_string(processId) + "/fd";
  const Directory fds = OpenDirectory(::openat(procFd, fdPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fds) return;
  const int fdsFd = ::dirfd(fds.get());
  while (const dirent* entry = ::readdir(fds.get())) {
    char link[64];
    const ssize_t n = ::readlinkat(fdsFd, entry->d_name, link, sizeof link);
    // "socket:[N]" is at most 29 characters, so a link that fills 64 bytes cannot be one.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) continue;
    const auto inode = SocketInodeOfLink(std::string_view(link, static_cast<std::size_t>(n)));
    if (!inode) continue;
    auto [owner, added] = owners.emplace(*inode, processId);
    // The lowest id is kept: an inode seen first under 812 and then under 40 ends up mapped to 40.
    if (!added && processId < owner->second) owner->second = processId;
  }
}

}  // namespace

SocketOwners FindSocketOwners(const std::string& procRoot) {
  SocketOwners owners;
  const Directory proc = OpenDirectory(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return owners;
  const int procFd = ::dirfd(proc.get());
  while (const dirent* entry = ::readdir(proc.get())) {
    if (const auto id = ProcessIdOf(entry->d_name)) CollectSockets(procFd, *id, owners);
  }
  return owners;
}

std::optional<std::uint64_t> SocketInodeOfLink(std::string_view linkText) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!linkText.starts_with(kPrefix) || !linkText.ends_with(']')) return std::nullopt;
  // Drops the prefix and the closing bracket, so "socket:[12345]" leaves "12345".
  const std::string_view digits = linkText.substr(kPrefix.size(), linkText.size() - kPrefix.size() - 1);
  std::uint64_t inode = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
  // Refuses "socket:[]", "socket:[12a]" and values past 64 bits.
  if (digits.empty() || result.ec != std::errc() || result.ptr != digits.data() + digits.size()) return std::nullopt;
  return inode;
}

std::string ProcessNameOf(std::uint32_t processId, const std::string& procRoot) {
  // Id 0 means no owner was found, and no /proc directory is read for it.
  if (processId == 0) return "System";
  const std::string base = procRoot + "/" + std::to_string(processId);
  if (auto path = ReadLink(base + "/exe")) {
    // A program replaced while it runs still names its old file.
    constexpr std::string_view kDeleted = " (deleted)";
    // "/usr/bin/foo (deleted)" becomes "/usr/bin/foo", and the next step leaves "foo".
    if (std::string_view(*path).ends_with(kDeleted)) path->resize(path->size() - kDeleted.size());
    const std::size_t slash = path->rfind('/');
    std::string name = slash == std::string::npos ? *path : path->substr(slash + 1);
    // A link ending in '/' gives an empty name and falls through to comm.
    if (!name.empty()) return name;
  }
  platform::FileDescriptor comm(::open((base + "/comm").c_str(), O_RDONLY | O_CLOEXEC));
  if (comm) {
    char buffer[64];
    // A single read of up to 64 bytes; the name's trailing newline is stripped below.
    const ssize_t n = ::read(comm.get(), buffer, sizeof buffer);
    if (n > 0) {
      std::string name(buffer, static_cast<std::size_t>(n));
      while (!name.empty() && name.back() == '\n') name.pop_back();
      if (!name.empty()) return name;
    }
  }
  // Reached when the process has exited or neither its exe link nor its comm file could be read.
  return "PID " + std::to_string(processId);
}

}  // namespace netinfo
