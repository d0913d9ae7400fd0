#include "driver/daemon/WakeLatency.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/File.h"
#include "platform/SystemError.h"

namespace driver::daemon {

std::optional<std::int32_t> WakeLatencyLimit(std::uint32_t parameter) noexcept {
  if (parameter > kLargestWakeLatency) return std::nullopt;
  return static_cast<std::int32_t>(parameter);
}

WakeLatencyRequest::WakeLatencyRequest(const std::string& device, std::int32_t microseconds)
    : fd_(platform::OpenFile(device, O_WRONLY, 0)) {
  if (!fd_) platform::ThrowSystemError("open " + device);
  // Exactly four bytes are read as a binary number; any other length as hexadecimal text.
  const ssize_t written = ::write(fd_.get(), &microseconds, sizeof microseconds);
  if (written < 0) platform::ThrowSystemError("write " + device);
  if (written != static_cast<ssize_t>(sizeof microseconds)) throw platform::Error("short write to " + device);
}

}  // namespace driver::daemon
