#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <vector>

#include "platform/FileDescriptor.h"

namespace driver::server {

// One message off a control connection, with the descriptors that came beside it.
struct RawMessage {
  ssize_t Length = -1;  // 0 when the connection ended, negative (errno set) when the receive failed
  int Flags = 0;        // the message's MSG_TRUNC and MSG_CTRUNC
  // Owned here, close-on-exec: a descriptor nobody takes is closed with the message.
  std::vector<platform::FileDescriptor> Descriptors;
};

// Receives into `buffer`; `flags` adds to MSG_CMSG_CLOEXEC (MSG_DONTWAIT, say). Interrupted
// receives are retried.
RawMessage ReceiveMessage(int fd, std::span<std::uint8_t> buffer, int flags = 0);

}  // namespace driver::server
