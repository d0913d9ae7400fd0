#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SystemError.h"

// The runner's command line. Options come in any order. The words the program shares with the
// window ("-runtime:N", "-quit", "-hide", each also with "/" and in any letter case) act as they do
// there; any other argument, also one that begins with "-", names a profile file.
namespace runner {

inline constexpr std::string_view kUsage =
    "Usage: linkwarp-run [--adapter NAME] [--preset NAME] [-runtime:N | /runtime:N] [--json]\n"
    "                    [--seed N] [--decisions FILE] [--check] PROFILE.xml\n"
    "       linkwarp-run --preset NAME [options]\n"
    "       linkwarp-run --list-adapters [--json]";

struct TRunOptions {
  std::string Adapter;  // an interface name or display text; empty: the profile's cardindex decides
  std::string Preset;   // the name of a built-in preset, applied after the profile; empty: none
  // In order; the first that loads is used, as the window does with the paths it is started with.
  std::vector<std::string> Profiles;
  int RunTime = 0;  // seconds of emulation; 0 (and any negative value, never reached): no limit
  // The seed of the run's random decisions, over the profile's; none: the profile's, or a new one.
  std::optional<std::uint64_t> Seed;
  // Where the decision log goes; empty: no log.
  std::string Decisions;
  bool Json = false;
  bool ListAdapters = false;
  bool Check = false;
  // "-quit": the process ends at once, doing nothing else.
  bool Quit = false;
  // Arguments accepted with a caveat, for standard error.
  std::vector<std::string> Warnings;

  bool operator==(const TRunOptions&) const = default;
};

// `args` without the program name. Throws platform::Error naming what is wrong: an option without
// its value, a seed that is not a number, an unknown preset, neither a profile nor a preset to run.
TRunOptions ParseCommandLine(std::span<const std::string> args);

}  // namespace runner
