/*
 * Builds and tears down the engine's long-lived parts. The constructor resets the filter and
 * starts both send threads, and the destructor stops them. Around each run, CreateQueues and
 * FreeQueues create and drop the four buffer queues and the latency queue's reserved slots.
 * Callers hold RateLock for these calls, and LatencyLock is taken inside it, as the lock order
 * requires.
 */
#include "engine/Engine.h"

namespace engine {

EAssertionFailed::EAssertionFailed(const std::string& message, const char* unit, int line)
    : platform::Error(message + " (" + unit + ", line " + std::to_string(line) + ")") {}

TEngine::TEngine(driverapi::DriverApi& driver, TErrorSink errorSink, const platform::Clock& clock)
    : driver_(driver), errorSink_(std::move(errorSink)), clock_(clock) {
  {
    platform::ScopedLock params(ParamsLock);
    selection::ResetFilter(Params.Filter);
    // Set after ResetFilter, pointing the filter at the Groups member of the same Params, inside
    // ParamsLock.
    Params.Filter.Groups = &Params.Groups;
  }
  sendOutgoing_ = std::make_unique<TSendOutgoing>(driver_, errorSink_);
  sendIncoming_ = std::make_unique<TSendIncoming>(driver_, errorSink_);
  // Both threads start only after both objects exist.
  sendOutgoing_->Start();
  sendIncoming_->Start();
}

TEngine::~TEngine() {
  // Stopping both here joins them before any other member is destroyed.
  sendOutgoing_->Stop();
  sendIncoming_->Stop();
}

void TEngine::CreateQueues(int maxQueueSize) {
  ShaperQueueIn = std::make_unique<TBufferQueue>(maxQueueSize);
  ShaperQueueOut = std::make_unique<TBufferQueue>(maxQueueSize);
  ReorderQueueIn = std::make_unique<TBufferQueue>(maxQueueSize);
  ReorderQueueOut = std::make_unique<TBufferQueue>(maxQueueSize);
  platform::ScopedLock latency(LatencyLock);
  LatencyQueue.Reserve(TLatencyQueue::kReservedSlots);
}

void TEngine::FreeQueues() {
  ShaperQueueIn.reset();
  ShaperQueueOut.reset();
  ReorderQueueIn.reset();
  ReorderQueueOut.reset();
  platform::ScopedLock latency(LatencyLock);
  LatencyQueue.Free();
}

}  // namespace engine
