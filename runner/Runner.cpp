#include "runner/Runner.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "capture/CaptureFiles.h"
#include "config/EmulationSettings.h"
#include "config/Preferences.h"
#include "config/Presets.h"
#include "config/Profile.h"
#include "config/ShapingRate.h"
#include "engine/ApplySettings.h"
#include "engine/Controller.h"
#include "engine/Engine.h"
#include "platform/SettingsStore.h"
#include "platform/SystemError.h"
#include "runner/AdapterChoice.h"
#include "runner/Describe.h"
#include "runner/Report.h"

namespace runner {

namespace {

using std::chrono::steady_clock;

void PrintLine(std::FILE* stream, const std::string& line) {
  // One call per line: the engine's threads write errors to the same stream concurrently.
  std::fprintf(stream, "%s\n", line.c_str());
  std::fflush(stream);
}

// Closes the driver when the run is left, after the controller (inside Emulate) has stopped the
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

struct TAdapters {
  driverapi::AdapterList List{};
  std::vector<netinfo::AdapterItem> Items;
  int DefaultItem = 0;

  TAdapterLine Line(int item) const {
    const int index = Items[static_cast<std::size_t>(item)].Position - 1;
    return {item, Items[static_cast<std::size_t>(item)].Text, InterfaceName(List, index), MacText(List, index)};
  }
};

TAdapters ReadAdapters(driverapi::DriverApi& driver, const TRunHost& host) {
  TAdapters adapters;
  // The namespace is read once for the display texts and the default adapter. Unreadable, the
  // texts fall back to the device names and the first adapter is preselected, as in the window.
  netinfo::NetworkSnapshot snapshot;
  if (!host.Links || !host.DefaultItem) {
    try {
      snapshot = netinfo::ReadNetworkSnapshot();
    } catch (const platform::Error&) {
    }
  }
  adapters.Items = netinfo::BuildAdapterItems(driver, adapters.List, host.Links ? host.Links() : snapshot.Links);
  adapters.DefaultItem = host.DefaultItem ? host.DefaultItem(adapters.Items, adapters.List)
                                          : netinfo::SelectDefaultAdapter(adapters.Items, adapters.List,
                                                                          netinfo::TAdapterConfigList(snapshot));
  return adapters;
}

// What the window reads from the settings store before any profile and the run uses too: the
// maximum queue size and the percentage resolutions. A store that cannot be read leaves the
// defaults, with a warning.
void ApplyStoredPreferences(config::TEmulationSettings& settings, const TRunIo& io) {
  try {
    const platform::SettingsStore store(platform::SettingsStore::DefaultPath());
    config::TPreferences preferences;
    config::LoadSettings(store, preferences, config::TWindowDefaults{});
    settings.MaxQueueSize = preferences.MaxQueueSize;
    settings.LossResolution = preferences.LossPercentageResolution;
    settings.DuplicationResolution = preferences.DuplicationPercentageResolution;
    settings.ReorderingResolution = preferences.ReorderingPercentageResolution;
  } catch (const std::exception& e) {
    PrintLine(io.Err, std::string("Stored settings not read, defaults used: ") + e.what());
  }
}

// What the run works on: plain values, handed to the engine once they are complete.
struct TRunSettings {
  config::TEmulationSettings Settings;
  config::TShapingRateTable Rates;
  selection::TTrafficFilter Filter;
  selection::TGroupList Groups;
  std::string Profile;  // the profile that loaded, if any

  TRunSettings() {
    Rates.AddBuiltInRates();
    Rates.Sort();
    selection::ResetFilter(Filter);
    Filter.Groups = &Groups;
  }
  TRunSettings(const TRunSettings&) = delete;
  TRunSettings& operator=(const TRunSettings&) = delete;
};

// The first of the profiles that loads, then the preset on top. False when profiles were given
// and none loaded; each failure has been printed.
bool LoadSettings(const TRunOptions& options, TRunSettings& run, const TRunIo& io) {
  ApplyStoredPreferences(run.Settings, io);
  bool loaded = options.Profiles.empty();
  for (const std::string& path : options.Profiles) {
    try {
      // An empty name would read the settings store instead of a file.
      if (path.empty()) throw platform::Error("Unable to open the profile: " + platform::ErrorText(ENOENT));
      config::TProfileState state{run.Settings, run.Rates, run.Filter, run.Groups};
      // An empty file holds no profile, which is what the reader says of empty bytes.
      if (!config::LoadProfile(path, state, nullptr)) {
        throw platform::Error("Unable to open the profile: Incorrect profile supplied");
      }
      // Both captures would lock the one file, and the second could not start.
      const config::TCaptureSettings& capture = run.Settings.Capture;
      if (capture.Enabled && !capture.Before.empty() && !capture.After.empty() &&
          capture::SameFile(capture.Before, capture.After)) {
        throw platform::Error("Unable to open the profile: " + capture::SameFileText(capture.After));
      }
      loaded = true;
      run.Profile = path;
      break;
    } catch (const std::exception& e) {
      PrintLine(io.Err, e.what());
    }
  }
  if (!loaded) return false;
  if (!options.Preset.empty()) config::ApplyPreset(*config::FindPreset(options.Preset), run.Settings, run.Rates);
  if (options.Seed) run.Settings.Seed = options.Seed;
  run.Settings.DecisionLog = options.Decisions;
  // The window's controls would bring every value into their ranges when the profile is shown.
  config::Clamp(run.Settings);
  return true;
}

// True when stopFd became readable before the deadline.
bool WaitForStop(int stopFd, steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
  if (left <= 0) return false;
  pollfd fd{stopFd, POLLIN, 0};
  const int ready = ::poll(&fd, stopFd < 0 ? 0 : 1, static_cast<int>(left));
  if (ready < 0 && errno != EINTR) platform::ThrowSystemError("poll");
  return ready > 0;
}

// Tells the caller, on every way out, that the loop no longer watches for a stop.
class StopWatch {
 public:
  explicit StopWatch(const std::function<void(bool)>& told) : told_(told) {
    if (told_) told_(true);
  }
  ~StopWatch() {
    if (told_) told_(false);
  }
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;

 private:
  const std::function<void(bool)>& told_;
};

int Emulate(const TRunOptions& options, engine::TEngine& engine,
            const TAdapters& adapters, int item, const config::TEmulationSettings& settings,
            const config::TShapingRateTable& rates, const TRunHost& host, const TRunIo& io) {
  engine::TEngineController controller(engine);
  controller.SetRunTimeLimit(options.RunTime);
  const int index = adapters.Items[static_cast<std::size_t>(item)].Position - 1;
  if (!controller.StartEmulation(adapters.List, index, {}, settings, rates)) {
    PrintLine(io.Err, "Unable to start the emulation");
    return kExitFailure;
  }
  PrintLine(io.Out, FormatStarted(adapters.Line(item), options.RunTime, controller.Seed(), options.Json));

  TRunSummary summary;
  auto next = steady_clock::now() + std::chrono::seconds(1);
  std::optional<StopWatch> watched(std::in_place, host.StopWatched);
  for (;;) {
    if (WaitForStop(io.StopFd, next)) {
      summary.Reason = TStopReason::Signal;
      break;
    }
    const engine::TTick tick = controller.Tick();
    ++summary.Seconds;
    summary.BytesIn += tick.Sample.Incoming;
    summary.BytesOut += tick.Sample.Outgoing;
    PrintLine(io.Out, FormatSecond(tick, summary.Seconds, options.Json));
    if (tick.LimitReached) {
      summary.Reason = TStopReason::RunTime;
      break;
    }
    // A daemon that stopped leaves the adapter normal and the engine with nothing to do.
    const engine::TRunHealth health = controller.Health();
    if (health != engine::TRunHealth::Ok) {
      summary.Reason = health == engine::TRunHealth::DriverLost ? TStopReason::DriverLost : TStopReason::AdapterLost;
      break;
    }
    // A late tick (a busy machine) does not cause a burst of catch-up ticks.
    next = std::max(next + std::chrono::seconds(1), steady_clock::now() + std::chrono::milliseconds(500));
  }
  watched.reset();
  controller.StopEmulation();
  summary.Counters = controller.Counters();
  PrintLine(io.Out, FormatSummary(summary, options.Json));
  for (const std::string& line : FormatFidelity(controller.FidelityReport(), options.Json)) PrintLine(io.Out, line);
  if (summary.Reason == TStopReason::DriverLost) {
    PrintLine(io.Err, "The connection to tsrdrv was lost; the emulation has ended");
    return kExitFailure;
  }
  if (summary.Reason == TStopReason::AdapterLost) {
    PrintLine(io.Err, "Adapter " + adapters.Line(item).Interface +
                          " disappeared during the emulation; the emulation has ended");
    return kExitFailure;
  }
  return kExitOk;
}

int ListAdapters(const TAdapters& adapters, bool json, const TRunIo& io) {
  std::vector<TAdapterLine> lines;
  for (std::size_t k = 0; k < adapters.Items.size(); ++k) lines.push_back(adapters.Line(static_cast<int>(k)));
  for (const std::string& line : FormatAdapterList(lines, adapters.DefaultItem, json)) PrintLine(io.Out, line);
  return kExitOk;
}

// What Start would meet opening the capture files, and which existing files it would replace.
// False when a capture could not start.
bool CheckCaptures(const config::TCaptureSettings& capture, const TRunIo& io) {
  if (!capture.Enabled) return true;
  bool usable = true;
  std::vector<std::string> files;
  for (const std::string* file : {&capture.Before, &capture.After}) {
    if (!file->empty()) files.push_back(*file);
  }
  if (files.size() == 2 && capture::SameFile(files[0], files[1])) {
    PrintLine(io.Err, capture::SameFileText(files[1]));
    usable = false;
    files.pop_back();
  }
  for (const std::string& file : files) {
    const capture::TCaptureFileCheck check = capture::CheckCaptureFile(file, capture.WriteMode);
    if (check.Problem) {
      PrintLine(io.Err, *check.Problem);
      usable = false;
    }
    if (check.Overwrites) PrintLine(io.Out, "Capture: will overwrite " + file);
  }
  return usable;
}

int Check(const TRunOptions& options, engine::TEngine& engine, const TRunSettings& run, const TRunIo& io) {
  const config::TEmulationSettings& settings = run.Settings;
  const config::TShapingRateTable& rates = run.Rates;
  // The apply that Start would make, on the idle engine: a rate or port list it refuses is found
  // here with the same message.
  engine::ApplySettings(engine, engine::ssAll, settings, rates);
  const std::uint8_t scope = engine::TEngineController(engine).Status().FilterScope;
  if (!run.Profile.empty()) PrintLine(io.Out, "Profile: " + run.Profile);
  if (!options.Preset.empty()) PrintLine(io.Out, "Preset: " + options.Preset);
  for (const std::string& line : DescribeSettings(settings, rates, scope)) PrintLine(io.Out, line);
  PrintLine(io.Out, "Run time: " + (options.RunTime > 0 ? std::to_string(options.RunTime) + " s" : "until stopped"));
  const bool captureUsable = CheckCaptures(settings.Capture, io);
  PrintLine(io.Out, "Nothing was started (--check).");
  return captureUsable ? kExitOk : kExitFailure;
}

}  // namespace

int RunEmulation(const TRunOptions& options, driverapi::DriverApi& driver, const TRunHost& host, const TRunIo& io) {
  if (!driver.IsDriverLoaded()) {
    PrintLine(io.Err, std::string(kDriverUnavailable));
    if (host.CloseDriver) host.CloseDriver();
    return kExitDriver;
  }
  for (const std::string& warning : options.Warnings) PrintLine(io.Err, warning);
  TRunSettings run;
  const config::TEmulationSettings& settings = run.Settings;
  std::FILE* err = io.Err;
  engine::TEngine engine(driver, [err](const std::string& text) { PrintLine(err, text); });
  const DriverCloser closer(host.CloseDriver);

  try {
    if (options.ListAdapters) return ListAdapters(ReadAdapters(driver, host), options.Json, io);
    if (!LoadSettings(options, run, io)) return kExitProfile;
    engine::ApplyFilter(engine, run.Filter, run.Groups);

    const TAdapters adapters = ReadAdapters(driver, host);
    const TAdapterChoice choice =
        ChooseAdapter(adapters.Items, adapters.List, options.Adapter, settings.Adapter, adapters.DefaultItem);
    const TAdapterLine chosen = adapters.Line(choice.Item);
    PrintLine(io.Out, FormatChosenAdapter(chosen, choice.Source, options.Json));

    const int index = adapters.Items[static_cast<std::size_t>(choice.Item)].Position - 1;
    const std::optional<std::uint32_t> mode =
        host.AdapterMode ? host.AdapterMode(adapters.List.Handles[index]) : std::nullopt;
    if (mode && *mode != 0) {
      char flags[16];
      std::snprintf(flags, sizeof flags, "0x%x", *mode);
      PrintLine(io.Err, "Adapter " + chosen.Interface + " is already intercepted by another client of tsrdrv (mode " +
                            flags + "): stop that emulation first");
      return kExitFailure;
    }
    if (options.Check) return Check(options, engine, run, io);
    return Emulate(options, engine, adapters, choice.Item, settings, run.Rates, host, io);
  } catch (const std::exception& e) {
    PrintLine(io.Err, e.what());
    return kExitFailure;
  }
}

}  // namespace runner
