#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "capture/LibpcapWriter.h"
#include "driverapi/DriverApi.h"
#include "engine/BufferQueue.h"
#include "engine/DecisionLog.h"
#include "engine/EffectRing.h"
#include "engine/Fidelity.h"
#include "engine/EngineState.h"
#include "engine/LatencyQueue.h"
#include "engine/Random.h"
#include "engine/Reinjection.h"
#include "engine/SimulatorThread.h"
#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/Lock.h"
#include "selection/TrafficFilter.h"

namespace engine {

// The engine's program-wide objects: what the program creates once at start-up (the four locks,
// the local address list, the two re-injection threads) and the state one emulation run uses.
// Created with the driver once; the owner closes the driver handle before destroying it, and no
// emulation runs by then.
//
// Lock order: RateLock is always the outermost. Inside it ParamsLock and LatencyLock nest in
// either order as the frame path needs (a frame admitted at an unlimited rate takes ParamsLock then
// LatencyLock; a frame released from the latency queue takes LatencyLock then ParamsLock), which is
// safe only because both paths hold RateLock first. AddressLock (LocalAddresses.Lock()) nests
// inside ParamsLock. Outside RateLock each of the three is taken alone. The send threads' queue
// locks and the capture writers' locks are innermost.
class TEngine {
 public:
  TEngine(driverapi::DriverApi& driver, TErrorSink errorSink,
          const platform::Clock& clock = platform::Clock::System());
  ~TEngine();
  TEngine(const TEngine&) = delete;
  TEngine& operator=(const TEngine&) = delete;

  driverapi::DriverApi& Driver() const noexcept { return driver_; }
  const platform::Clock& Clock() const noexcept { return clock_; }
  const TErrorSink& ErrorSink() const noexcept { return errorSink_; }

  // Start creates the shaper and reorder queues with the maximum queue size; Stop frees them with
  // any frames still inside, and empties the latency queue.
  void CreateQueues(int maxQueueSize) REQUIRES(RateLock);
  void FreeQueues() REQUIRES(RateLock);

  mutable platform::RecursiveLock RateLock ACQUIRED_BEFORE(ParamsLock, LatencyLock);
  mutable platform::RecursiveLock ParamsLock;
  mutable platform::RecursiveLock LatencyLock;
  selection::TLocalAddresses LocalAddresses;  // its lock is the AddressLock

  TEmulationParams Params GUARDED_BY(ParamsLock);
  TEngineCounters Counters GUARDED_BY(RateLock);
  std::unique_ptr<TBufferQueue> ShaperQueueIn GUARDED_BY(RateLock);
  std::unique_ptr<TBufferQueue> ShaperQueueOut GUARDED_BY(RateLock);
  std::unique_ptr<TBufferQueue> ReorderQueueIn GUARDED_BY(RateLock);
  std::unique_ptr<TBufferQueue> ReorderQueueOut GUARDED_BY(RateLock);
  TLatencyQueue LatencyQueue GUARDED_BY(LatencyLock);
  // When the last frame handed back from it was meant to leave: the next one that comes a quiet
  // spell later is led by the lag of such frames.
  std::optional<platform::Clock::Monotonic::time_point> LastRelease GUARDED_BY(LatencyLock);
  std::unique_ptr<capture::TLibpcapWriter> CaptureBefore GUARDED_BY(RateLock);
  std::unique_ptr<capture::TLibpcapWriter> CaptureAfter GUARDED_BY(RateLock);
  // Two streams, so each is drawn in frame order whatever the threads' timing: the delay is drawn
  // when a frame is scheduled (reader or dequeuer), the impairments when it leaves the latency queue.
  TRandom Random GUARDED_BY(RateLock);
  TRandom DelayRandom GUARDED_BY(RateLock);
  // The run's fidelity measurements, kept while FidelityEnabled, and the optional decision log.
  std::unique_ptr<TFidelityMeasure> Fidelity GUARDED_BY(RateLock) = std::make_unique<TFidelityMeasure>();
  std::unique_ptr<TDecisionLog> Decisions GUARDED_BY(RateLock);
  // Read on every frame without RateLock's help for the readers' batch clock; changed only while
  // no emulation runs.
  std::atomic<bool> FidelityEnabled{true};

  // This second's bytes, added by the engine and taken by the once-a-second tick.
  std::atomic<std::uint32_t> SecondBytesIn{0};
  std::atomic<std::uint32_t> SecondBytesOut{0};
  TEffectRing Effects;

  // Set by the shaper's timer after each credit refill; wakes TDequeuer.
  platform::Event TokensEvent;
  // Set when a frame enters an empty latency queue, so the latency thread re-arms its timer.
  platform::Event LatencyWake;
  // Tests fix the seed that each Start would otherwise draw from the clock.
  std::optional<std::uint64_t> FixedSeed;

  // Frames handed to re-injection while a reader works through a batch wait here, in release
  // order, and join their send queue together: one queue lock per batch instead of one per frame.
  // Any other hand-over flushes the stage first, so the send queues keep the release order.
  struct TForwardStage {
    static constexpr int kCapacity = 128;
    std::unique_ptr<TStagedFrame[]> Frames{new TStagedFrame[kCapacity]};
    int Count = 0;
  };
  TForwardStage StageOut GUARDED_BY(RateLock);
  TForwardStage StageIn GUARDED_BY(RateLock);

  TSendOutgoing& SendOutgoing() noexcept { return *sendOutgoing_; }
  TSendIncoming& SendIncoming() noexcept { return *sendIncoming_; }

 private:
  driverapi::DriverApi& driver_;
  TErrorSink errorSink_;
  const platform::Clock& clock_;
  // Last: they run for the engine's whole life and are stopped before anything they use goes away.
  std::unique_ptr<TSendOutgoing> sendOutgoing_;
  std::unique_ptr<TSendIncoming> sendIncoming_;
};

}  // namespace engine
