#include "engine/Processes.h"

#include <chrono>

namespace engine {

TProcess::TProcess(TEngine& engine) : engine_(engine) {
  {
    platform::ScopedLock rate(engine_.RateLock);
    const auto ticks = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    engine_.Random.Seed(engine_.FixedSeed ? *engine_.FixedSeed : ticks ^ (std::uint64_t{engine_.Random.Next32()} << 32));
  }
  latency_ = std::make_unique<TLatencySimulationThread>(engine_);
  latency_->Start();
}

TProcess::~TProcess() { StopLatency(); }

void TProcess::StopLatency() noexcept {
  if (latency_) latency_->Stop();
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
