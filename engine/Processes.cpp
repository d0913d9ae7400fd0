/*
 * Sets up and tears down an emulation run: the base class seeds the random streams and starts the
 * latency thread, the derived constructors then start their readers, and the derived destructors
 * end the readers before stopping the latency thread.
 */
#include "engine/Processes.h"

#include <chrono>

namespace engine {

void SeedRun(TEngine& engine, std::uint64_t seed) {
  engine.Random.Seed(seed);
  // Another stream from the same seed: the golden-ratio step keeps it apart from the first.
  engine.DelayRandom.Seed(seed + 0x9E3779B97F4A7C15ull);
}

TProcess::TProcess(TEngine& engine) : engine_(engine) {
  {
    // SeedRun requires RateLock, and seeding finishes before the latency thread exists.
    platform::ScopedLock rate(engine_.RateLock);
    SeedRun(engine_, engine_.Fidelity->Seed);
  }
  latency_ = std::make_unique<TLatencySimulationThread>(engine_);
  latency_->Start();
}

TProcess::~TProcess() { StopLatency(); }

void TProcess::StopLatency() noexcept {
  if (latency_) latency_->Stop();
  // Leaves latency_ null, so the base destructor's second call does nothing.
  latency_.reset();
}

TNormalProcess::TNormalProcess(TEngine& engine, AdapterHandle adapter) : TProcess(engine) {
  reader_ = std::make_unique<TNormalThread>(engine, adapter);
  reader_->Start();
}

TNormalProcess::~TNormalProcess() {
  reader_.reset();
  StopLatency();
}

TBridgeProcess::TBridgeProcess(TEngine& engine, AdapterHandle a, AdapterHandle b, const Mac& macA, const Mac& macB,
                               AdapterHandle emulated)
    : TProcess(engine) {
  // Each reader takes its own adapter, the other one as the bridge target, and its own MAC
  // address.
  readerA_ = std::make_unique<TBridgeThread>(engine, a, b, macA, emulated);
  readerA_->Start();
  readerB_ = std::make_unique<TBridgeThread>(engine, b, a, macB, emulated);
  readerB_->Start();
}

TBridgeProcess::~TBridgeProcess() {
  readerA_.reset();
  readerB_.reset();
  StopLatency();
}

}  // namespace engine
