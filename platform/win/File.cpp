#include "platform/File.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

#include "platform/OwnedHandle.h"
#include "platform/SystemError.h"
#include "platform/win/Wide.h"

namespace platform {

int OpenFile(const std::string& path, int flags, int mode) {
  std::wstring wide;
  try {
    wide = WideFromUtf8(path, path);
  } catch (const Error&) {
    errno = EINVAL;
    return -1;
  }
  // Binary: the C library would otherwise turn every "\n" into "\r\n".
  const int permissions = (mode & 0222) != 0 ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
  return ::_wopen(wide.c_str(), flags | _O_BINARY | _O_NOINHERIT, permissions);
}

int LockExclusiveNoWait(int fd) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  // Windows locks are mandatory for the bytes they cover: one byte at the far end of the largest
  // offset leaves the data readable by anyone while still excluding a second writer.
  OVERLAPPED where{};
  where.Offset = 0xFFFFFFFEu;
  where.OffsetHigh = 0x7FFFFFFFu;
  if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) return 0;
  const DWORD error = ::GetLastError();
  errno = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? EWOULDBLOCK
          : error == ERROR_ACCESS_DENIED                             ? EACCES
                                                                     : EIO;
  return -1;
}

namespace {

std::optional<BY_HANDLE_FILE_INFORMATION> Identity(const std::string& path) {
  std::wstring wide;
  try {
    wide = WideFromUtf8(path, path);
  } catch (const Error&) {
    return std::nullopt;
  }
  // No access asked: only the identity is read. Folders need backup semantics to be opened.
  const OwnedHandle file(::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(file.get(), &information)) return std::nullopt;
  return information;
}

}  // namespace

std::optional<bool> SameExistingFile(const std::string& a, const std::string& b) {
  const auto first = Identity(a);
  const auto second = Identity(b);
  if (!first || !second) return std::nullopt;
  return first->dwVolumeSerialNumber == second->dwVolumeSerialNumber &&
         first->nFileIndexHigh == second->nFileIndexHigh && first->nFileIndexLow == second->nFileIndexLow;
}

}  // namespace platform
