#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace platform {

// Replaces the file at `path` with `bytes` so that a crash or a full disk leaves either the old or
// the new content, never a mix: a temporary file in the same folder, fsync, rename over the target,
// fsync of the folder. A symbolic link at `path` is followed and its target replaced. An existing
// file keeps its permission bits; a new one gets `newFileMode` less the umask. Throws SystemError
// naming the failing call; the old file is then untouched and no temporary file is left.
// On Windows the file is moved over the target with MoveFileEx (write-through), which replaces a
// link rather than its target, and a new file gets the folder's inherited permissions instead of
// `newFileMode`.
void ReplaceFileAtomically(const std::string& path, std::string_view bytes, mode_t newFileMode);

}  // namespace platform
