#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/FileDescriptor.h"

namespace driverapi {

// Memory to share with the daemon: a memfd of `length` bytes, sealed against shrinking, growing
// and further seals (the daemon maps exactly this size and relies on it; a file cut under its
// mapping would kill it), mapped here read-write. The mapping, which the caller unmaps with
// `length`; null, with `memfd` left empty, when the system refuses any step.
std::uint8_t* CreateSharedMemory(const char* name, std::size_t length, platform::FileDescriptor& memfd);

}  // namespace driverapi
