#include "runner/CommandLine.h"

#include <optional>

#include "platform/Text.h"

namespace runner {

namespace {

// "-runtime:N" and "/runtime:N", the switch in any letter case as Windows switches are read.
std::optional<std::string_view> RunTimeValue(std::string_view arg) {
  constexpr std::string_view kSwitch = "runtime:";
  if (arg.size() <= kSwitch.size() || (arg.front() != '-' && arg.front() != '/')) return std::nullopt;
  if (!platform::EqualsIgnoringAsciiCase(arg.substr(1, kSwitch.size()), kSwitch)) return std::nullopt;
  return arg.substr(1 + kSwitch.size());
}

}  // namespace

TRunOptions ParseCommandLine(std::span<const std::string> args) {
  TRunOptions options;
  bool haveProfile = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--adapter") {
      if (i + 1 >= args.size() || args[i + 1].empty()) throw platform::Error("--adapter needs an interface name");
      options.Adapter = args[++i];
    } else if (arg.starts_with("--adapter=")) {
      options.Adapter = arg.substr(10);
      if (options.Adapter.empty()) throw platform::Error("--adapter needs an interface name");
    } else if (const std::optional<std::string_view> value = RunTimeValue(arg)) {
      const std::optional<std::int32_t> seconds = platform::ParseInt32(*value);
      if (!seconds || *seconds < 0 || value->front() == '+' || value->front() == '-') {
        throw platform::Error("Invalid run time '" + std::string(*value) + "': a number of seconds is expected");
      }
      options.RunTime = *seconds;
    } else if (arg.size() > 1 && arg.front() == '-') {
      throw platform::Error("Unknown option " + arg);
    } else {
      if (haveProfile) throw platform::Error("Only one profile may be given");
      options.Profile = arg;
      haveProfile = true;
    }
  }
  if (!haveProfile || options.Profile.empty()) throw platform::Error("No profile given");
  return options;
}

}  // namespace runner
