#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/FileDescriptor.h"

namespace driver::daemon {

// The kernel's interface for a limit on how long an idle processor may take to wake up.
inline constexpr const char* kWakeLatencyDevice = "/dev/cpu_dma_latency";
// The largest limit the kernel takes; a "WakeLatency" above it asks nothing of the processors.
inline constexpr std::uint32_t kLargestWakeLatency = 2'000'000'000;
inline constexpr std::uint32_t kNoWakeLatencyLimit = 0xFFFFFFFF;

// The limit a "WakeLatency" parameter asks for, in microseconds; none above kLargestWakeLatency.
std::optional<std::int32_t> WakeLatencyLimit(std::uint32_t parameter) noexcept;

// Asks the kernel to keep every processor of the machine in idle states it can leave within
// `microseconds`, for as long as the object lives. A frame that reaches a thread asleep on a
// halted processor waits for that processor to wake, 20-50 us on a virtual machine, and each frame
// is handed between threads three times on its way through the daemon and its client; with a limit
// of 0 idle processors poll instead of halting. The kernel drops the limit when the descriptor
// closes, so a daemon that dies leaves nothing behind.
class WakeLatencyRequest {
 public:
  // Throws platform::SystemError when `device` cannot be opened or written.
  WakeLatencyRequest(const std::string& device, std::int32_t microseconds);

 private:
  platform::FileDescriptor fd_;
};

}  // namespace driver::daemon
