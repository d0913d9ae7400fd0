/*
 * Implements the file helpers with POSIX open, flock and stat.
 */
#include "platform/File.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace platform {

int OpenFile(const std::string& path, int flags, int mode) { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }

int LockExclusiveNoWait(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB); }

std::optional<bool> SameExistingFile(const std::string& a, const std::string& b) {
  struct stat first {}, second {};
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return std::nullopt;
  // The same device and inode mean the same file, so two hard links, or a path and a symbolic link
  // to it, compare equal.
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace platform
