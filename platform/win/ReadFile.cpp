/*
 * Reads a whole file on Windows into FileBytes, in 64 KiB chunks, up to a byte limit.
 */
#include "platform/ReadFile.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>

#include "platform/File.h"
#include "platform/FileDescriptor.h"
#include "platform/win/Wide.h"

namespace platform {

FileBytes ReadFile(const std::string& path, std::size_t limit, bool truncate) {
  FileBytes result;
  const FileDescriptor fd(OpenFile(path, _O_RDONLY, 0));
  if (!fd) {
    result.Error = errno;
    // The C library says "permission denied" for a folder; the reason a user can act on is that
    // it is a folder.
    if (result.Error == EACCES) {
      // OpenFile has already converted this path, since a failed conversion there gives EINVAL
      // rather than EACCES, so this conversion does not throw.
      const DWORD attributes = ::GetFileAttributesW(WideFromUtf8(path, path).c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) result.Error = EISDIR;
    }
    return result;
  }
  result.Opened = true;
  char buffer[65536];
  for (;;) {
    const int count = ::_read(fd.get(), buffer, sizeof buffer);
    if (count < 0) {
      result.Error = errno;
      result.Bytes.clear();
      return result;
    }
    if (count == 0) return result;
    const auto got = static_cast<std::size_t>(count);
    // With a limit of 100000, a second 65536-byte chunk makes 131072. Truncate keeps 34464 bytes
    // of it; otherwise the read fails with EFBIG and keeps no bytes. Reaching the limit exactly is
    // allowed.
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
