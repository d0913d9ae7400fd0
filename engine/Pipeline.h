#pragma once

#include <cstdint>
#include <optional>

#include "engine/Engine.h"

namespace engine {

class TSimulatorThread;

// The chain every redirected frame passes: direction and scope, capture before, port blocking,
// admission to the shaper, latency, loss, corruption, duplication, reordering, release with its
// counters and capture after, and the hand-over to re-injection. Everything runs inside RateLock,
// so one frame at a time is in the chain.

// Called by the readers for each frame read; takes the locks itself. A failure is reported through
// `reporter` (or the engine's sink when there is none) and drops the frame; the reader goes on.
void ProcessFrame(TEngine& engine, const TFrameRef& frame, TForwardRoute route, TSimulatorThread* reporter);

// The settings a frame decides by, copied inside ParamsLock.
TFrameSettings CopyFrameSettings(const TEngine& engine) EXCLUDES(engine.ParamsLock);

// Gives the frame its delay and sends it on to Impair, directly or through the latency queue. The
// delay counts from `arrival` when given (when the daemon captured the frame), else from now.
void Schedule(TEngine& engine, const TFrameSettings& settings, const TFrameRef& frame, TForwardRoute route,
              std::optional<platform::Clock::Monotonic::time_point> arrival = std::nullopt) REQUIRES(engine.RateLock);
// Loss, corruption, duplication and reordering, then release.
void Impair(TEngine& engine, const TFrameSettings& settings, const TFrameRef& frame, TForwardRoute route,
            std::int32_t delay) REQUIRES(engine.RateLock);
void Release(TEngine& engine, const TFrameSettings& settings, const TFrameRef& frame, TForwardRoute route)
    REQUIRES(engine.RateLock);
// Releases the held frames of the direction whose countdown ran out, from the head on.
void ReleaseReordered(TEngine& engine, const TFrameSettings& settings, bool outgoing) REQUIRES(engine.RateLock);

// The decisions: each a function of the settings, the run's state (counters, burst, bit-error
// clock), the random source and the frame, which it counts in `run` when it acts.
std::int32_t DecideDelay(const TFrameSettings& settings, TEngineCounters& run, TRandom& random, bool outgoing);
bool DecideLoss(const TFrameSettings& settings, TEngineCounters& run, TRandom& random, const PacketBuffer& packet);
bool DecideCorruption(const TFrameSettings& settings, TEngineCounters& run, TRandom& random,
                      const PacketBuffer& packet);
bool DecideDuplication(const TFrameSettings& settings, TEngineCounters& run, TRandom& random,
                       const PacketBuffer& packet);
// Holds the frame in its direction's reorder queue when chosen (and there is room).
bool DecideReordering(TEngine& engine, const TFrameSettings& settings, const TFrameRef& frame, TForwardRoute route)
    REQUIRES(engine.RateLock);

// Hands the frame to the send thread of its way: ByDirection by its direction, ToAdapter out on the
// frame's adapter with its direction set to "sent". Takes RateLock itself.
void Forward(TEngine& engine, const TFrameRef& frame, TForwardRoute route);

// While one exists on a thread (a reader's batch, a pass of the latency thread), the frames it
// forwards are staged and its send-thread wake-ups held back; the end of the batch hands them
// over together: straight to the driver from this thread when nothing of their way is queued or
// being sent, else to the send threads. `readsFrames`: a reader's batch, whose frames it reads
// the clock once for.
class TForwardBatch {
 public:
  explicit TForwardBatch(TEngine& engine, bool readsFrames = true) noexcept;
  ~TForwardBatch();
  TForwardBatch(const TForwardBatch&) = delete;
  TForwardBatch& operator=(const TForwardBatch&) = delete;

 private:
  TEngine& engine_;
};

// The shaper's timer tick (every `periodMs`): raises each limited direction's credit, capped at
// one second's bytes (or one full-size frame for rates below 1514 bytes per second), then signals
// TDequeuer.
void RefillCredit(TEngine& engine, int periodMs);
// TDequeuer's work on each signal: lets queued frames go while the credit covers them, incoming first.
void DrainShaperQueues(TEngine& engine);
// The latency thread's pass: sends every due frame at the head on to Impair, in arrival order. A
// frame is due the driver's send lag (at most 0.5 ms, and never more than its delay) before its
// delay ends, so that it reaches the driver on time. Returns when the new head falls due, if one
// waits.
std::optional<platform::Clock::Monotonic::time_point> ReleaseLatencyQueue(TEngine& engine);
// THelper's once-a-second step of the bit-error-rate clock.
void AdvanceBerClock(TEngine& engine);

}  // namespace engine
