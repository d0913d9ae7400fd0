/*
 * Owns a Win32 handle, treating null and INVALID_HANDLE_VALUE as none; reset closes the old handle
 * unless it is handed the same one again.
 */
#include "platform/OwnedHandle.h"

#include <windows.h>

namespace platform {

bool OwnedHandle::valid() const noexcept { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

void OwnedHandle::reset(void* handle) noexcept {
  if (valid() && handle_ != handle) ::CloseHandle(handle_);
  handle_ = handle;
}

}  // namespace platform
