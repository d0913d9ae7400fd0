#pragma once

#include <cstdint>
#include <span>

namespace driverapi {

// Sends `message` whole on a connected socket, with `descriptor` beside it (SCM_RIGHTS) unless it
// is -1; never raises SIGPIPE. False when the socket did not take all of it.
bool SendMessage(int socket, std::span<const std::uint8_t> message, int descriptor = -1);

}  // namespace driverapi
