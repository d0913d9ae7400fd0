/*
 * Reset closes the owned descriptor unless it is handed that same descriptor back.
 */
#include "platform/FileDescriptor.h"

#include <unistd.h>

namespace platform {

void FileDescriptor::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace platform
