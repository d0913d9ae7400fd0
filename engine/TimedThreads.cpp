#include "engine/TimedThreads.h"

#include <cerrno>
#include <memory>

#include "engine/Pipeline.h"
#include "platform/Timer.h"

namespace engine {

namespace {

[[noreturn]] void ThrowWaitFailure() { throw platform::Error(platform::OsErrorText(errno)); }

}  // namespace

TLatencySimulationThread::TLatencySimulationThread(TEngine& engine)
    : TSimulatorThread("TLatencySimulationThread", engine.ErrorSink()), engine_(engine) {}

void TLatencySimulationThread::Execute() {
  platform::Timer timer;
  // A frame may already wait (the queue outlives a latency switch-off): look at once.
  timer.SetPeriodic(std::chrono::nanoseconds(0), std::chrono::nanoseconds(0));
  while (!Terminated()) {
    const int which = platform::WaitAny({&StopEvent(), &timer, &engine_.LatencyWake});
    if (which == 0) break;
    if (which == platform::kWaitFailed) ThrowWaitFailure();
    if (const auto due = ReleaseLatencyQueue(engine_))
      timer.SetAt(*due);
    else
      timer.Cancel();
  }
  timer.Cancel();
}

THelper::THelper(TEngine& engine) : TSimulatorThread("THelper", engine.ErrorSink()), engine_(engine) {}

void THelper::Execute() {
  platform::Timer timer;
  try {
    timer.SetPeriodic(std::chrono::milliseconds(kShaperPeriodMs), std::chrono::milliseconds(kShaperPeriodMs));
  } catch (const platform::SystemError& error) {
    throw platform::Error("Unable to set a multimedia timer (delay=" + std::to_string(kShaperPeriodMs) +
                          ", error=" + std::to_string(error.code()) + ")");
  }
  const auto second = std::chrono::seconds(1);
  auto nextSecond = std::chrono::steady_clock::now();
  long seconds = 0;
  while (!Terminated()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextSecond) {
      if (seconds % 10 == 0) engine_.LocalAddresses.Refresh();
      AdvanceBerClock(engine_);
      ++seconds;
      nextSecond += second;
    }
    const int which = platform::WaitAny({&StopEvent(), &timer});
    if (which == 0) break;
    if (which == platform::kWaitFailed) ThrowWaitFailure();
    RefillCredit(engine_, kShaperPeriodMs);
  }
  timer.Cancel();
}

TDequeuer::TDequeuer(TEngine& engine) : TSimulatorThread("TDequeuer", engine.ErrorSink()), engine_(engine) {}

void TDequeuer::Execute() {
  while (!Terminated()) {
    const int which = platform::WaitAny({&engine_.TokensEvent, &StopEvent()});
    if (which == 1) break;
    if (which == platform::kWaitFailed) ThrowWaitFailure();
    if (which != 0) ENGINE_ASSERT_FAIL("Assertion failure", kUnitMainView);
    DrainShaperQueues(engine_);
  }
}

}  // namespace engine
