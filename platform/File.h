#pragma once

#include <optional>
#include <string>
#include <string_view>

// Opening and locking files for the writers of the core (capture files), the same on every system.
namespace platform {

// What separates the folders of a path.
#if defined(_WIN32)
inline constexpr std::string_view kPathSeparators = "/\\";
#else
inline constexpr std::string_view kPathSeparators = "/";
#endif

// open(2) with the flags every descriptor of the program needs: close-on-exec (on Windows binary
// and not inherited). `path` is UTF-8. A descriptor, or -1 with errno set.
int OpenFile(const std::string& path, int flags, int mode);

// Takes an exclusive lock on the whole file for as long as the descriptor stays open, without
// waiting: 0, or -1 with errno EWOULDBLOCK when another holder has it (another errno otherwise).
// On Windows the lock covers one byte far past any data, so it keeps out other writers that ask
// for it without blocking anyone's reads.
int LockExclusiveNoWait(int fd);

// Whether two paths name the same existing file (device and inode; on Windows volume and file
// index); nothing when either cannot be looked at.
std::optional<bool> SameExistingFile(const std::string& a, const std::string& b);

}  // namespace platform
