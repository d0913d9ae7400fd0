#pragma once

#include <cstdio>
#include <functional>
#include <string_view>

#include "driverapi/DriverApi.h"
#include "runner/CommandLine.h"

// One headless emulation run: the engine on an open driver handle, settings from a profile file,
// a line per second on `out` until the run time ends or `stopFd` becomes readable.
namespace runner {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // usage, adapter or start failure
inline constexpr int kExitProfile = 2;
inline constexpr int kExitDriver = 3;

inline constexpr std::string_view kDriverUnavailable =
    "Unable to initialise the network driver. Please reboot the system or reinstall this application.";

struct TRunIo {
  std::FILE* Out = stdout;
  std::FILE* Err = stderr;
  // Readable when the run must end (the caller's signalfd); never read here.
  int StopFd = -1;
};

// Returns the process exit code. The engine's threads are created here, so a caller that handles
// signals in its own thread blocks them first. `closeDriver` runs after the emulation has stopped
// and before the engine goes away, on every path once the driver was found loaded.
int RunEmulation(const TRunOptions& options, driverapi::DriverApi& driver, const std::function<void()>& closeDriver,
                 const TRunIo& io);

}  // namespace runner
