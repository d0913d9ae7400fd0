#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/EmulationSettings.h"
#include "config/ShapingRate.h"
#include "engine/Engine.h"
#include "engine/Processes.h"

namespace engine {

// The two bridged adapters by device name, as the bridge dialog stores them.
struct TBridgeSetting {
  bool Enabled = false;
  std::string AdapterA;
  std::string AdapterB;
};

// One second of traffic: when, and the bytes released each way.
struct TTimedData {
  std::chrono::system_clock::time_point Time;
  std::uint32_t Incoming = 0;
  std::uint32_t Outgoing = 0;
};

// What the status bar lights: each impairment in force, a speed limit in either direction, and a
// filter narrower than everything.
struct TEmulationStatus {
  bool RateLimited = false;
  bool Latency = false;
  bool Loss = false;
  bool Duplication = false;
  bool Reordering = false;
  bool Corruption = false;
  bool PortBlocking = false;
  std::uint8_t FilterScope = selection::fsEverything;

  bool operator==(const TEmulationStatus&) const = default;
};

// Whether a running emulation still has what it works on.
enum class TRunHealth { Ok, DriverLost, AdapterLost };

struct TTick {
  TTimedData Sample;
  TEngineCounters Counters;
  // The run-time limit was reached: the emulation has been stopped and the program should end.
  bool LimitReached = false;
};

// Start, Stop and the once-a-second tick of an emulation run; owned by the window or the headless
// runner, which supply the adapter list and the settings.
class TEngineController {
 public:
  explicit TEngineController(TEngine& engine);
  ~TEngineController();

  // `adapterIndex` is the 0-based position of the selected adapter in `adapters`. Does nothing
  // (returns false) without a selected adapter or while running. On a failure everything this
  // Start created is freed again and the failure is raised with its text.
  bool StartEmulation(const driverapi::AdapterList& adapters, int adapterIndex, const TBridgeSetting& bridge,
                      const config::TEmulationSettings& settings, const config::TShapingRateTable& rates);
  // Frees the run: readers first (each restores its adapter), then the latency, dequeuer and helper
  // threads, the capture files and the queues; queued frames are discarded, frames already handed
  // to re-injection are still sent.
  void StopEmulation();
  bool Running() const noexcept { return process_ != nullptr; }

  // A second's sample and the counters, the daemon's drops on the run's adapters included.
  TTick Tick();

  // What a window shows, each a consistent copy taken under the engine's own locks; callable
  // whether a run is going or not, from the thread that owns the controller.
  TEngineCounters Counters() const;
  // Asks the driver about the run: a daemon that went away (it left the adapters normal) or an
  // adapter of the run missing from its list (the interface was deleted; one created again under
  // the same name is another adapter, which this run never set up). A list that cannot be read is
  // the daemon's failure and reported as such. Ok while no run goes.
  TRunHealth Health();
  TEmulationStatus Status() const;
  // The last run's fidelity report: what the engine measured while frames passed, up to now while
  // running, up to the Stop afterwards. Measured is false for a run made with the report off.
  TFidelityReport FidelityReport() const;
  // The seed of the current or last run's random decisions.
  std::uint64_t Seed() const;
  // Whether the next runs measure their fidelity (on by default); a decision log measures anyway.
  void SetFidelityReport(bool on) noexcept { fidelityWanted_ = on; }

  // Newest first; returns how many samples there are.
  int EffectSnapshot(TEffectRing::Snapshot& into) const { return engine_.Effects.TakeSnapshot(into); }
  // Empties the effect ring, as a new run does: the chart shows nothing of the last adapter.
  void ResetEffects() { engine_.Effects.Reset(); }

  // Seconds of emulation after which the tick stops the run; 0 = no limit.
  void SetRunTimeLimit(int seconds) noexcept { runTimeLimit_ = seconds; }
  int RunTimeLimit() const noexcept { return runTimeLimit_; }
  const std::vector<TTimedData>& Samples() const noexcept { return samples_; }

 private:
  void FreeRun() noexcept;
  // Stores the daemon's drops on the run's adapters since the start into the counters.
  void RefreshDaemonDrops();

  struct TDropBaseline {
    AdapterHandle Adapter = 0;
    std::uint64_t AtStart = 0;
  };

  TEngine& engine_;
  int runTimeLimit_ = 0;
  bool fidelityWanted_ = true;
  bool fidelityMeasured_ = false;
  std::optional<platform::Clock::Monotonic::time_point> stoppedAt_;
  std::vector<TTimedData> samples_;
  std::unique_ptr<TProcess> process_;
  std::unique_ptr<TDequeuer> dequeuer_;
  std::unique_ptr<THelper> helper_;
  // The run's adapters that report daemon drops, with their counts at the start.
  std::vector<TDropBaseline> dropBaselines_;
  std::vector<AdapterHandle> runAdapters_;
  std::unique_ptr<driverapi::AdapterList> healthList_ = std::make_unique<driverapi::AdapterList>();
};

}  // namespace engine
