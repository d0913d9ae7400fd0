/*
 * Takes an exclusive, non-blocking flock on a file named after the network namespace, inside a
 * directory that must be root's alone. Take makes the directory if it is missing and retries when
 * the locked file is no longer the one at the path. It then writes the pid for a later starter to
 * report. The destructor unlinks the file while the descriptor still holds the lock.
 */
#include "driver/daemon/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/OwnDirectory.h"
#include "platform/SystemError.h"

namespace driver::daemon {

namespace {

constexpr int kAttempts = 8;

// The inode of the thread's namespace tells namespaces apart, so each namespace gets its own lock
// file.
std::string NamespaceLockName() {
  struct stat ns {};
  if (::stat("/proc/thread-self/ns/net", &ns) != 0) platform::ThrowSystemError("stat /proc/thread-self/ns/net");
  return "netns-" + std::to_string(ns.st_ino) + ".lock";
}

// Reads at most 31 bytes. Empty or non-digit content gives no suffix, so only a plain pid reaches
// the message.
std::string HolderOf(int file) {
  char text[32] = {};
  const ssize_t n = ::pread(file, text, sizeof text - 1, 0);
  const std::string pid = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
  return pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos ? "" : " (pid " + pid + ")";
}

}  // namespace

InstanceLock InstanceLock::Take(const std::string& directory) {
  if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) platform::ThrowSystemError("mkdir " + directory);
  const platform::FileDescriptor place = platform::OpenOwnDirectory(directory, "lock directory");
  const std::string name = NamespaceLockName();
  const std::string path = directory + "/" + name;
  // A holder that is leaving removes the file after we opened it: the lock we then take is on a
  // name nobody else will find, so the file must still be the one at the path once it is ours.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    platform::FileDescriptor file(
        ::openat(place.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) platform::ThrowSystemError("open " + path);
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) platform::ThrowSystemError("flock " + path);
      throw platform::Error("another tsrdrv" + HolderOf(file.get()) +
                            " already runs in this network namespace; not starting (lock " + path + ")");
    }
    struct stat held {}, named {};
    if (::fstat(file.get(), &held) != 0) platform::ThrowSystemError("stat " + path);
    // A mismatch or a missing name means the file was unlinked or replaced between openat and
    // flock. The loop drops this descriptor and opens again, at most kAttempts times.
    if (::fstatat(place.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev)
      continue;
    const std::string pid = std::to_string(::getpid());
    // Truncating first keeps a shorter pid from leaving behind digits of a longer earlier one.
    if (::ftruncate(file.get(), 0) != 0 || ::pwrite(file.get(), pid.data(), pid.size(), 0) < 0)
      platform::ThrowSystemError("write " + path);
    return InstanceLock(path, std::move(file));
  }
  throw platform::Error("cannot take the lock " + path + ": it keeps being replaced");
}

InstanceLock::~InstanceLock() {
  if (file_) ::unlink(path_.c_str());
}

}  // namespace driver::daemon
