#include "driver/core/EventHandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace driver {

EventHandle::EventHandle(platform::FileDescriptor fd) noexcept : fd_(std::move(fd)) {
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
}

void EventHandle::Signal() noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(fd_.get(), &one, sizeof one);
}

}  // namespace driver
