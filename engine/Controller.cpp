/*
 * Runs one emulation from Start to Stop. StartEmulation resets the counters, queues and fidelity
 * state under RateLock, applies every settings section, and opens the capture files. It then
 * builds a normal or bridge process and starts the dequeuer and helper threads. FreeRun tears all
 * of this down, both on Stop and on a failed Start. The once-a-second Tick takes the byte counts,
 * refreshes the daemon's drops and enforces the run-time limit. Health, Counters, Status and
 * FidelityReport read engine state under its locks.
 */
#include "engine/Controller.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "capture/CaptureFiles.h"
#include "engine/ApplySettings.h"

namespace engine {

namespace {

TBridgeProcess::Mac MacAt(const driverapi::AdapterList& list, int index) {
  TBridgeProcess::Mac mac{};
  // Copies the 6 address bytes of the adapter at `index`.
  std::memcpy(mac.data(), list.Mac[index], 6);
  return mac;
}

// The writer's error names the file and the system's reason; shown alone it does not say that a
// capture file is meant.
std::unique_ptr<capture::TLibpcapWriter> OpenCapture(const std::string& fileName, int writeMode,
                                                     std::uint32_t snapLength) {
  try {
    return std::make_unique<capture::TLibpcapWriter>(fileName, writeMode, snapLength);
  } catch (const platform::SystemError& e) {
    // Only SystemError is converted here; any other exception passes through unchanged.
    throw platform::Error(capture::OpenFailureText(fileName, capture::OpenFailureReason(e.code())));
  }
}

// A seed nobody chose: from the system's entropy and the clock, so two runs started together differ.
// Kept below 2^53, so every JSON reader takes the printed number exactly.
std::uint64_t FreshSeed() {
  std::random_device device;
  const std::uint64_t drawn = (std::uint64_t{device()} << 32) ^ device();
  const auto ticks = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // The mask keeps the low 53 bits of the drawn value XORed with the clock ticks.
  return (drawn ^ ticks) & ((std::uint64_t{1} << 53) - 1);
}

}  // namespace

TEngineController::TEngineController(TEngine& engine) : engine_(engine) {}

TEngineController::~TEngineController() { StopEmulation(); }

bool TEngineController::StartEmulation(const driverapi::AdapterList& adapters, int adapterIndex,
                                       const TBridgeSetting& bridge, const config::TEmulationSettings& settings,
                                       const config::TShapingRateTable& rates) {
  // A Count above kMaxAdapters is capped, so no index beyond the arrays' size is accepted.
  const int count = static_cast<int>(std::min<std::uint32_t>(adapters.Count, driverapi::kMaxAdapters));
  if (adapterIndex < 0 || adapterIndex >= count || process_) return false;
  try {
    // Priority: the settings' seed, then the engine's fixed seed, then a fresh one.
    const std::uint64_t seed = settings.Seed ? *settings.Seed : engine_.FixedSeed ? *engine_.FixedSeed : FreshSeed();
    std::unique_ptr<TDecisionLog> decisions;
    if (!settings.DecisionLog.empty()) decisions = std::make_unique<TDecisionLog>(settings.DecisionLog, seed);
    // A decision log forces measuring, even when the report was turned off.
    fidelityMeasured_ = fidelityWanted_ || decisions != nullptr;
    engine_.FidelityEnabled.store(fidelityMeasured_, std::memory_order_relaxed);
    stoppedAt_.reset();
    {
      // Counters, queues, the fidelity state and the decision log are reset together, so a frame
      // never sees a mix of old and new.
      platform::ScopedLock rate(engine_.RateLock);
      engine_.Counters = TEngineCounters{};
      engine_.CreateQueues(settings.MaxQueueSize);
      engine_.Fidelity->Reset(engine_.Clock().Now().time_since_epoch().count(), seed);
      engine_.Decisions = std::move(decisions);
    }
    // Runs after that block has closed, because ApplySettings takes RateLock itself.
    ApplySettings(engine_, ssAll, settings, rates);
    engine_.Effects.Reset();
    engine_.SecondBytesIn.exchange(0);
    engine_.SecondBytesOut.exchange(0);
    const AdapterHandle selected = adapters.Handles[adapterIndex];
    std::vector<AdapterHandle> runAdapters{selected};

    if (settings.Capture.Enabled) {
      std::unique_ptr<capture::TLibpcapWriter> before, after;
      const auto snap = static_cast<std::uint32_t>(settings.Capture.SnapLen);
      const std::string& beforeFile = settings.Capture.Before;
      const std::string& afterFile = settings.Capture.After;
      // Checked before either file is opened, so the same file is never opened twice.
      if (!beforeFile.empty() && !afterFile.empty() && capture::SameFile(beforeFile, afterFile))
        throw platform::Error(capture::SameFileText(afterFile));
      // Opened outside RateLock. If the second open throws, the first writer is freed during
      // unwinding and the engine keeps no writer.
      if (!beforeFile.empty()) before = OpenCapture(beforeFile, settings.Capture.WriteMode, snap);
      if (!afterFile.empty()) after = OpenCapture(afterFile, settings.Capture.WriteMode, snap);
      platform::ScopedLock rate(engine_.RateLock);
      engine_.CaptureBefore = std::move(before);
      engine_.CaptureAfter = std::move(after);
    }

    if (bridge.Enabled) {
      // Treated as 1-based positions, with anything below 1 meaning the name was not found.
      const int a = driverapi::FindAdapterIndex(adapters, bridge.AdapterA);
      const int b = driverapi::FindAdapterIndex(adapters, bridge.AdapterB);
      if (a < 1 || b < 1) throw platform::Error("Cannot start simulation because the bridge is invalid");
      const AdapterHandle handleA = adapters.Handles[a - 1], handleB = adapters.Handles[b - 1];
      // The selected adapter must be one of the two bridged adapters.
      if (selected != handleA && selected != handleB)
        throw platform::Error(
            "Cannot start simulation because you have chosen an adapter that does not belong to the bridge. "
            "Please either turn bridging off or choose either adapter in the bridge for simulation.");
      runAdapters = {handleA, handleB};
      process_ = std::make_unique<TBridgeProcess>(engine_, handleA, handleB, MacAt(adapters, a - 1),
                                                  MacAt(adapters, b - 1), selected);
    } else {
      process_ = std::make_unique<TNormalProcess>(engine_, selected);
    }
    runAdapters_ = runAdapters;
    dropBaselines_.clear();
    // Adapters whose statistics cannot be read get no baseline and add nothing to DaemonDropped.
    for (const AdapterHandle handle : runAdapters) {
      driverapi::AdapterStatistics statistics{};
      if (engine_.Driver().GetAdapterStatistics(handle, statistics))
        dropBaselines_.push_back({handle, statistics.FramesDropped});
    }
    // The threads start last, after the queues and the process exist.
    dequeuer_ = std::make_unique<TDequeuer>(engine_);
    dequeuer_->Start();
    helper_ = std::make_unique<THelper>(engine_);
    helper_->Start();
    samples_.clear();
  } catch (...) {
    // Frees whatever this Start had created before rethrowing. The run stays stopped.
    FreeRun();
    throw;
  }
  return true;
}

void TEngineController::StopEmulation() {
  if (!process_) return;
  RefreshDaemonDrops();  // the drops of the last part of a second count too
  FreeRun();
}

void TEngineController::RefreshDaemonDrops() {
  std::uint64_t dropped = 0;
  for (const TDropBaseline& baseline : dropBaselines_) {
    driverapi::AdapterStatistics statistics{};
    // A count below its baseline is skipped rather than subtracted, so it cannot wrap around.
    if (engine_.Driver().GetAdapterStatistics(baseline.Adapter, statistics) && statistics.FramesDropped >= baseline.AtStart)
      dropped += statistics.FramesDropped - baseline.AtStart;
  }
  platform::ScopedLock rate(engine_.RateLock);
  // Never backwards: an adapter that can no longer be asked keeps what it had reported.
  engine_.Counters.DaemonDropped = std::max(engine_.Counters.DaemonDropped, dropped);
}

void TEngineController::FreeRun() noexcept {
  // The process goes first, so no new frames are queued while the dequeuer and helper are being
  // freed.
  process_.reset();
  dequeuer_.reset();
  helper_.reset();
  // The first stop time is kept. It is cleared again only by the next Start.
  if (!stoppedAt_) stoppedAt_ = engine_.Clock().Now();
  std::unique_ptr<TDecisionLog> decisions;
  {
    platform::ScopedLock rate(engine_.RateLock);
    engine_.CaptureBefore.reset();
    engine_.CaptureAfter.reset();
    engine_.FreeQueues();
    // Moved out under the lock, so the log is closed after the lock has been released.
    decisions = std::move(engine_.Decisions);
  }
  // Written out of RateLock: its last lines go to disk while nothing waits. A log that could not
  // be written whole must not pass for a complete one.
  if (decisions) {
    try {
      if (const std::optional<std::string> problem = decisions->Close(); problem && engine_.ErrorSink())
        engine_.ErrorSink()(*problem);
    } catch (...) {
      // The sink could not take the text; the stop goes on.
    }
  }
  decisions.reset();
}

TFidelityReport TEngineController::FidelityReport() const {
  // After a stop, the report is frozen at the stop time rather than at the current time.
  const auto now = stoppedAt_ ? *stoppedAt_ : engine_.Clock().Now();
  platform::ScopedLock rate(engine_.RateLock);
  if (!fidelityMeasured_) {
    // An unmeasured run reports only its seed.
    TFidelityReport report;
    report.Seed = engine_.Fidelity->Seed;
    return report;
  }
  return engine_.Fidelity->Report(now.time_since_epoch().count(), engine_.Counters);
}

std::uint64_t TEngineController::Seed() const {
  platform::ScopedLock rate(engine_.RateLock);
  return engine_.Fidelity->Seed;
}

TTick TEngineController::Tick() {
  TTick tick;
  // Exchanges, so no byte the engine counts falls between two ticks.
  tick.Sample = {std::chrono::system_clock::now(), engine_.SecondBytesIn.exchange(0), engine_.SecondBytesOut.exchange(0)};
  samples_.push_back(tick.Sample);
  // Refreshed only while a run goes; otherwise the last stored drops are kept.
  if (process_) RefreshDaemonDrops();
  tick.Counters = Counters();
  // samples_ is emptied at each Start, so with a limit of 60 the 60th tick after Start stops the
  // run.
  if (runTimeLimit_ != 0 && samples_.size() == static_cast<std::size_t>(runTimeLimit_)) {
    StopEmulation();
    tick.LimitReached = true;
  }
  return tick;
}

TRunHealth TEngineController::Health() {
  if (!process_) return TRunHealth::Ok;
  driverapi::DriverApi& driver = engine_.Driver();
  if (!driver.IsDriverLoaded()) return TRunHealth::DriverLost;
  driverapi::AdapterList& list = *healthList_;
  // If the list cannot be read while the driver is still loaded, the result is Ok.
  if (!driver.GetTcpipBoundAdaptersInfo(list)) return driver.IsDriverLoaded() ? TRunHealth::Ok : TRunHealth::DriverLost;
  const std::uint32_t count = std::min<std::uint32_t>(list.Count, driverapi::kMaxAdapters);
  // The list is packed as the driver lays it out: its handles are read by index, never through a
  // pointer, which would assume an alignment they do not have.
  for (const AdapterHandle adapter : runAdapters_) {
    bool listed = false;
    // A linear search by handle over the first `count` entries.
    for (std::uint32_t i = 0; i < count && !listed; ++i) listed = list.Handles[i] == adapter;
    if (!listed) return TRunHealth::AdapterLost;
  }
  return TRunHealth::Ok;
}

TEngineCounters TEngineController::Counters() const {
  platform::ScopedLock rate(engine_.RateLock);
  return engine_.Counters;
}

TEmulationStatus TEngineController::Status() const {
  TEmulationStatus status;
  {
    platform::ScopedLock rate(engine_.RateLock);
    // Set when either direction has a nonzero rate.
    status.RateLimited = engine_.Counters.RateIn != 0 || engine_.Counters.RateOut != 0;
  }
  // Taken after RateLock has been released, so the rate flag and the Params flags may come from
  // slightly different moments.
  platform::ScopedLock params(engine_.ParamsLock);
  status.Latency = engine_.Params.LatencyEnabled;
  status.Loss = engine_.Params.LossEnabled;
  status.Duplication = engine_.Params.DuplicationEnabled;
  status.Reordering = engine_.Params.ReorderingEnabled;
  status.Corruption = engine_.Params.CorruptionEnabled;
  status.PortBlocking = engine_.Params.PortBlocking.Enabled;
  status.FilterScope = engine_.Params.Filter.Scope;
  return status;
}

}  // namespace engine
