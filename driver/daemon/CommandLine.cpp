/*
 * Builds the daemon's options from the socket variable (through SocketPathFrom), the fixed
 * parameters default and the argument list. Each "--socket" or "--parameters" pair overwrites its
 * field, so a repeated option's last value wins.
 */
#include "driver/daemon/CommandLine.h"

#include "platform/SystemError.h"
#include "wire/SocketPath.h"

namespace driver::daemon {

DaemonOptions ParseCommandLine(std::span<const std::string_view> arguments, const char* socketVariable) {
  DaemonOptions options{wire::SocketPathFrom(socketVariable),
                        kDefaultParametersPath};
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view option = arguments[i];
    std::string* target = option == "--socket"       ? &options.SocketPath
                          : option == "--parameters" ? &options.ParametersPath
                                                     : nullptr;
    // An option given last, or one followed by an empty value, counts as a missing value.
    if (target == nullptr || i + 1 >= arguments.size() || arguments[i + 1].empty()) throw platform::Error(kUsage);
    *target = std::string(arguments[++i]);
  }
  return options;
}

}  // namespace driver::daemon
