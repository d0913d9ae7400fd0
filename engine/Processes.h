#pragma once

#include <array>
#include <memory>

#include "engine/Readers.h"
#include "engine/TimedThreads.h"

namespace engine {

// Seeds the run's random streams; the seed is the run's Fidelity->Seed, chosen by Start.
void SeedRun(TEngine& engine, std::uint64_t seed) REQUIRES(engine.RateLock);

// What one emulation run owns: its latency thread and its reader(s). Construction seeds the
// engine's generator and starts the threads; destruction ends the readers first (each restores its
// adapter), then the latency thread.
class TProcess {
 public:
  explicit TProcess(TEngine& engine);
  virtual ~TProcess();
  TProcess(const TProcess&) = delete;
  TProcess& operator=(const TProcess&) = delete;

 protected:
  void StopLatency() noexcept;

  TEngine& engine_;
  std::unique_ptr<TLatencySimulationThread> latency_;
};

class TNormalProcess final : public TProcess {
 public:
  TNormalProcess(TEngine& engine, AdapterHandle adapter);
  ~TNormalProcess() override;

 private:
  std::unique_ptr<TNormalThread> reader_;
};

class TBridgeProcess final : public TProcess {
 public:
  using Mac = std::array<std::uint8_t, 6>;
  TBridgeProcess(TEngine& engine, AdapterHandle a, AdapterHandle b, const Mac& macA, const Mac& macB,
                 AdapterHandle emulated);
  ~TBridgeProcess() override;

 private:
  std::unique_ptr<TBridgeThread> readerA_;
  std::unique_ptr<TBridgeThread> readerB_;
};

}  // namespace engine
