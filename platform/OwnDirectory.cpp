/*
 * Opens a directory once and judges it by fstat on that descriptor: its owner must be root or the
 * effective user, and no group or other write bit may be set; otherwise an Error shows the owner
 * uid and mode.
 */
#include "platform/OwnDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/SystemError.h"

namespace platform {

FileDescriptor OpenOwnDirectory(const std::string& path, const std::string& what) {
  FileDescriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) ThrowSystemError("open " + path);
  struct stat status {};
  // Checking the descriptor rather than the path tests the very directory that is returned.
  if (::fstat(directory.get(), &status) != 0) ThrowSystemError("stat " + path);
  const bool owned = status.st_uid == 0 || status.st_uid == ::geteuid();
  if (!owned || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    throw Error(what + " " + path + " must be owned by root and writable by nobody else (owner uid " +
                std::to_string(status.st_uid) + ", mode " + mode + ")");
  }
  return directory;
}

}  // namespace platform
