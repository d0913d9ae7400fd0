#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/SystemError.h"

// The runner's command line: linkwarp-run [--adapter NAME] [-runtime:N | /runtime:N] PROFILE.xml
namespace runner {

inline constexpr std::string_view kUsage =
    "Usage: linkwarp-run [--adapter NAME] [-runtime:N | /runtime:N] PROFILE.xml";

struct TRunOptions {
  std::string Adapter;  // an interface name; empty: the profile's cardindex decides
  int RunTime = 0;      // seconds; 0 = until a signal
  std::string Profile;

  bool operator==(const TRunOptions&) const = default;
};

// `args` without the program name; options in any order. Throws platform::Error naming what is
// wrong (an unknown option, a missing or bad value, no profile or more than one).
TRunOptions ParseCommandLine(std::span<const std::string> args);

}  // namespace runner
