#include "runner/Runner.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <string>

#include "config/EmulationSettings.h"
#include "config/Profile.h"
#include "config/ShapingRate.h"
#include "engine/ApplySettings.h"
#include "engine/Controller.h"
#include "engine/Engine.h"
#include "platform/SystemError.h"
#include "runner/AdapterChoice.h"
#include "runner/Report.h"

namespace runner {

namespace {

using std::chrono::steady_clock;

void PrintLine(std::FILE* stream, const std::string& line) {
  // One call per line: the engine's threads write errors to the same stream concurrently.
  std::fprintf(stream, "%s\n", line.c_str());
  std::fflush(stream);
}

// Closes the driver when the run is left, after the controller (declared later) has stopped the
// emulation and before the engine (declared earlier) goes away.
class DriverCloser {
 public:
  explicit DriverCloser(const std::function<void()>& close) : close_(close) {}
  ~DriverCloser() {
    if (close_) close_();
  }
  DriverCloser(const DriverCloser&) = delete;
  DriverCloser& operator=(const DriverCloser&) = delete;

 private:
  const std::function<void()>& close_;
};

// True when stopFd became readable before the deadline.
bool WaitForStop(int stopFd, steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
  if (left <= 0) return false;
  pollfd fd{stopFd, POLLIN, 0};
  const int ready = ::poll(&fd, stopFd < 0 ? 0 : 1, static_cast<int>(left));
  if (ready < 0 && errno != EINTR) platform::ThrowSystemError("poll");
  return ready > 0;
}

int Emulate(const TRunOptions& options, driverapi::DriverApi& driver, engine::TEngine& engine,
            config::TEmulationSettings& settings, const config::TShapingRateTable& rates, const TRunIo& io) {
  driverapi::AdapterList adapters{};
  if (!driver.GetTcpipBoundAdaptersInfo(adapters)) {
    PrintLine(io.Err, "Unable to read the list of network adapters");
    return kExitFailure;
  }
  const int index = ChooseAdapter(adapters, options.Adapter, settings.Adapter);
  if (index < 0) {
    PrintLine(io.Err, "No network adapter found");
    return kExitFailure;
  }
  PrintLine(io.Out, "Adapter: " + InterfaceName(adapters, index));

  engine::TEngineController controller(engine);
  controller.SetRunTimeLimit(options.RunTime);
  if (!controller.StartEmulation(adapters, index, {}, settings, rates)) {
    PrintLine(io.Err, "Unable to start the emulation");
    return kExitFailure;
  }
  PrintLine(io.Out, FormatHeader());

  int seconds = 0;
  std::uint64_t bytesIn = 0, bytesOut = 0;
  auto next = steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    if (WaitForStop(io.StopFd, next)) break;
    const engine::TTick tick = controller.Tick();
    ++seconds;
    bytesIn += tick.Sample.Incoming;
    bytesOut += tick.Sample.Outgoing;
    PrintLine(io.Out, FormatTickLine(tick));
    if (tick.LimitReached) break;
    // A late tick (a busy machine) does not cause a burst of catch-up ticks.
    next = std::max(next + std::chrono::seconds(1), steady_clock::now() + std::chrono::milliseconds(500));
  }
  controller.StopEmulation();

  engine::TEngineCounters counters;
  {
    platform::ScopedLock rate(engine.RateLock);
    counters = engine.Counters;
  }
  PrintLine(io.Out, FormatSummary(seconds, bytesIn, bytesOut, counters));
  return kExitOk;
}

}  // namespace

int RunEmulation(const TRunOptions& options, driverapi::DriverApi& driver, const std::function<void()>& closeDriver,
                 const TRunIo& io) {
  if (!driver.IsDriverLoaded()) {
    PrintLine(io.Err, std::string(kDriverUnavailable));
    if (closeDriver) closeDriver();
    return kExitDriver;
  }
  config::TEmulationSettings settings;
  config::TShapingRateTable rates;
  rates.AddBuiltInRates();
  rates.Sort();
  std::FILE* err = io.Err;
  engine::TEngine engine(driver, [err](const std::string& text) { PrintLine(err, text); });
  const DriverCloser closer(closeDriver);

  try {
    config::TProfileState state = engine::ProfileState(engine, settings, rates);
    if (!config::LoadProfile(options.Profile, state, nullptr)) {
      // An empty file holds no profile, which is what the reader says of empty bytes.
      throw platform::Error("Unable to open the profile: Incorrect profile supplied");
    }
    // The window's controls would bring every value into their ranges when the profile is shown.
    config::Clamp(settings);
  } catch (const std::exception& e) {
    PrintLine(io.Err, e.what());
    return kExitProfile;
  }

  try {
    return Emulate(options, driver, engine, settings, rates, io);
  } catch (const std::exception& e) {
    PrintLine(io.Err, e.what());
    return kExitFailure;
  }
}

}  // namespace runner
