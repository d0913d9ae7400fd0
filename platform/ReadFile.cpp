#include "platform/ReadFile.h"

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cerrno>

#include "platform/File.h"
#include "platform/FileDescriptor.h"
#if defined(_WIN32)
#include "platform/win/Wide.h"
#else
#include "platform/Interrupted.h"
#endif

namespace platform {
namespace {

// The two systems differ only in how a file is opened and read; the limit and its outcomes are one.
#if defined(_WIN32)
int OpenForReading(const std::string& path) {
  const int fd = OpenFile(path, _O_RDONLY, 0);
  // The C library says "permission denied" for a folder; the reason a user can act on is that it
  // is a folder.
  if (fd < 0 && errno == EACCES) {
    const DWORD attributes = ::GetFileAttributesW(WideFromUtf8(path, path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) errno = EISDIR;
  }
  return fd;
}
long ReadSome(int fd, char* buffer, std::size_t size) { return ::_read(fd, buffer, static_cast<unsigned>(size)); }
#else
int OpenForReading(const std::string& path) { return OpenFile(path, O_RDONLY | O_NOCTTY, 0); }
long ReadSome(int fd, char* buffer, std::size_t size) {
  return RetryInterrupted([&] { return ::read(fd, buffer, size); });
}
#endif

}  // namespace

FileBytes ReadFile(const std::string& path, std::size_t limit, bool truncate) {
  FileBytes result;
  const FileDescriptor fd(OpenForReading(path));
  if (!fd) {
    result.Error = errno;
    return result;
  }
  result.Opened = true;
  char buffer[65536];
  for (;;) {
    const long count = ReadSome(fd.get(), buffer, sizeof buffer);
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
