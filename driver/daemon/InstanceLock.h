#pragma once

#include <string>
#include <utility>

#include "platform/FileDescriptor.h"

namespace driver::daemon {

// Where the locks live: the installation's own directory, which only root can change.
inline constexpr const char* kInstanceDirectory = "/run/tsrdrv";

// One daemon per network namespace: a second one would take the first one's capture links for
// leftovers of a crash and delete them. The lock is an flock on a file named after the namespace,
// so it goes with the process however it ends; a file in root's directory, unlike an abstract
// socket name, cannot be taken first by another user to keep the daemon from starting.
class InstanceLock {
 public:
  // Takes the lock of the calling thread's network namespace, making `directory` (mode 0755) when
  // it is missing. Throws platform::Error "another tsrdrv (pid N) already runs in this network
  // namespace" when the lock is held, or when the directory is not root's alone.
  static InstanceLock Take(const std::string& directory = kInstanceDirectory);

  InstanceLock(InstanceLock&&) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) noexcept = default;
  // Removes the file while still holding it, then lets go.
  ~InstanceLock();

 private:
  InstanceLock(std::string path, platform::FileDescriptor file) noexcept
      : path_(std::move(path)), file_(std::move(file)) {}

  std::string path_;
  platform::FileDescriptor file_;
};

}  // namespace driver::daemon
