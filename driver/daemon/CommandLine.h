#pragma once

#include <span>
#include <string>
#include <string_view>

#include "wire/SocketPath.h"

namespace driver::daemon {

using wire::kDefaultSocketPath;
inline constexpr const char* kDefaultParametersPath = "/etc/tsrdrv/parameters";
inline constexpr const char* kUsage = "usage: tsrdrv [--socket PATH] [--parameters FILE]";

struct DaemonOptions {
  std::string SocketPath;
  std::string ParametersPath;
};

// `arguments` without the program name. `socketVariable` is $TSRDRV_SOCKET (null when unset),
// which replaces the default socket path; --socket wins over both. Throws platform::Error with
// kUsage for an unknown option or a missing value.
DaemonOptions ParseCommandLine(std::span<const std::string_view> arguments, const char* socketVariable);

}  // namespace driver::daemon
