#pragma once

#include <memory>

#include "driver/core/SharedRings.h"
#include "platform/FileDescriptor.h"

namespace driver::server {

// The largest area a client may share: 65535 slots and the two words, rounded up.
inline constexpr std::size_t kMaxSharedAreaSize = 104 * 1024 * 1024;

// Maps a client's memfd for the rings. Only a sealed memfd is taken: without F_SEAL_SHRINK the
// client could cut the file under the mapping and the daemon's next write into it would kill the
// daemon (SIGBUS). Null for any other descriptor, an empty or over-large one, or a failed mapping.
std::shared_ptr<SharedArea> AreaFromDescriptor(platform::FileDescriptor fd);

}  // namespace driver::server
