#pragma once

#include "engine/Engine.h"
#include "engine/SimulatorThread.h"

namespace engine {

// Releases latency-queue frames when they fall due. It sleeps until the head's due time (or until
// a frame enters the empty queue) rather than polling every millisecond.
class TLatencySimulationThread final : public TSimulatorThread {
 public:
  explicit TLatencySimulationThread(TEngine& engine);
  ~TLatencySimulationThread() override { Stop(); }

 protected:
  void Execute() override;

 private:
  TEngine& engine_;
};

// Owns the shaper's period timer: every `kShaperPeriodMs` the credits grow and TDequeuer is
// signalled; once a second the bit-error-rate clock advances, and every tenth second (from the
// first) the local address list is refreshed.
class THelper final : public TSimulatorThread {
 public:
  static constexpr int kShaperPeriodMs = 10;

  explicit THelper(TEngine& engine);
  ~THelper() override { Stop(); }

 protected:
  void Execute() override;

 private:
  TEngine& engine_;
};

// Lets shaper-queued frames go when the timer signals that credit has grown.
class TDequeuer final : public TSimulatorThread {
 public:
  explicit TDequeuer(TEngine& engine);
  ~TDequeuer() override { Stop(); }

 protected:
  void Execute() override;

 private:
  TEngine& engine_;
};

}  // namespace engine
