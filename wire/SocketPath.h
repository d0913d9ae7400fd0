#pragma once

#include <string>

// Where the daemon listens and its clients connect: one rule for both sides.
namespace wire {

inline constexpr const char* kDefaultSocketPath = "/run/tsrdrv/TSRDRV.sock";
inline constexpr const char* kSocketVariable = "TSRDRV_SOCKET";

// The socket $TSRDRV_SOCKET names (`variable`, the value read from the environment), or the
// default when it is unset or empty.
inline std::string SocketPathFrom(const char* variable) {
  return variable != nullptr && *variable != '\0' ? variable : kDefaultSocketPath;
}

}  // namespace wire
