#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "driverapi/DriverApi.h"
#include "netinfo/Adapters.h"
#include "platform/Netlink.h"
#include "runner/CommandLine.h"

// One headless emulation run: the engine on an open driver handle, settings from a profile file
// and/or a preset, a line per second on `Out` until the run time ends, `StopFd` becomes readable,
// the daemon goes away or the adapter does.
namespace runner {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // usage, adapter, refusal, start failure, daemon or adapter lost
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

// What a run needs of its surroundings besides the driver API. Empty functions take the defaults.
struct TRunHost {
  // Runs after the emulation has stopped and before the engine goes away, on every path once the
  // driver was found loaded.
  std::function<void()> CloseDriver;
  // The mode the daemon holds an adapter in for whichever client set it; nullopt when it cannot
  // tell. Empty: no adapter is refused.
  std::function<std::optional<std::uint32_t>(driverapi::AdapterHandle)> AdapterMode;
  // The interfaces that give the adapters their display texts. Default: this network namespace's.
  std::function<std::vector<platform::LinkInfo>()> Links;
  // The item to use when neither the command line nor the profile names one. Default:
  // netinfo::SelectDefaultAdapter on this network namespace.
  std::function<int(const std::vector<netinfo::AdapterItem>&, const driverapi::AdapterList&)> DefaultItem;
  // Told true when the loop that watches TRunIo::StopFd begins and false once it has ended. Outside
  // the loop nothing watches StopFd, so the caller ends a stopped process by itself.
  std::function<void(bool)> StopWatched;
};

// Returns the process exit code. The engine's threads are created here, so a caller that handles
// signals in its own thread blocks them first.
int RunEmulation(const TRunOptions& options, driverapi::DriverApi& driver, const TRunHost& host, const TRunIo& io);

}  // namespace runner
