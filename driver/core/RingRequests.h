#pragma once

#include "driver/core/Request.h"
#include "driver/core/SharedRings.h"

namespace driver {

// wire::IOCTL_TSRDRV_MAP_SHARED_MEMORY (first) and wire::IOCTL_TSRDRV_ADD_SHARED_MEMORY: the record names the
// area's length; the area itself came beside the request. They answer the rings' own status.
RequestResult MapSharedMemory(SharedRings& rings, const RequestArgs& args, bool first);

}  // namespace driver
