#include "platform/ReadFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileDescriptor.h"
#include "platform/Interrupted.h"

namespace platform {

FileBytes ReadFile(const std::string& path, std::size_t limit, bool truncate) {
  FileBytes result;
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    result.Error = errno;
    return result;
  }
  result.Opened = true;
  char buffer[65536];
  for (;;) {
    const ssize_t count = RetryInterrupted([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (count < 0) {
      result.Error = errno;
      result.Bytes.clear();
      return result;
    }
    if (count == 0) return result;
    const auto got = static_cast<std::size_t>(count);
    if (result.Bytes.size() + got > limit) {
      if (truncate) {
        result.Bytes.append(buffer, limit - result.Bytes.size());
        return result;
      }
      result.Error = EFBIG;
      result.Bytes.clear();
      return result;
    }
    result.Bytes.append(buffer, got);
  }
}

}  // namespace platform
