#pragma once

#include <string>

#include "platform/FileDescriptor.h"

namespace platform {

// Opens a directory that nobody but root (or this process's effective user) can change: owned by
// one of them and writable by neither group nor others. Names in it can then be used by path
// without racing anyone: no one else can plant, swap or remove an entry. `what` names the
// directory's role in the message. Throws platform::Error naming the directory, its owner and mode
// when it is not such a directory, or SystemError("open <path>").
FileDescriptor OpenOwnDirectory(const std::string& path, const std::string& what);

}  // namespace platform
