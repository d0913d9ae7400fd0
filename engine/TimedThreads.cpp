#include "engine/TimedThreads.h"

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "engine/Pipeline.h"
#include "platform/Timer.h"

namespace engine {

namespace {

[[noreturn]] void ThrowWaitFailure() { throw platform::Error(platform::OsErrorText(errno)); }

// A timer wakes its thread some tens of microseconds late (more on a busy or virtual machine), and
// each frame would leave that much after its time. So the timer is set this much early and the
// rest is waited out on the processor, yielding it to any thread that wants it.
constexpr auto kWakeEarly = std::chrono::microseconds(100);
// At most this much of each second goes to such waiting: a dense stream of delayed frames would
// otherwise keep the thread on a processor all the time, and then its frames come late by a
// timer's lateness rather than cost a whole processor.
constexpr auto kWaitOnProcessorPerSecond = std::chrono::milliseconds(50);

// The time this thread may still spend waiting on the processor in the current second.
class ProcessorWaitBudget {
 public:
  // Waits until `left` has passed (in real time, whatever clock the engine's dues come from), or
  // the budget is spent, or `stop` answers true. True when it waited the whole of `left`.
  template <typename Stop>
  bool Wait(std::chrono::nanoseconds left, Stop stop) {
    using Steady = std::chrono::steady_clock;
    const auto start = Steady::now();
    if (start - secondStart_ >= std::chrono::seconds(1)) {
      secondStart_ = start;
      spent_ = {};
    }
    if (spent_ + left > kWaitOnProcessorPerSecond) return false;
    const auto until = start + left;
    auto now = start;
    while (now < until && !stop()) {
      std::this_thread::yield();
      now = Steady::now();
    }
    spent_ += std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
    return now >= until;
  }

 private:
  std::chrono::steady_clock::time_point secondStart_{};
  std::chrono::nanoseconds spent_{};
};

}  // namespace

TLatencySimulationThread::TLatencySimulationThread(TEngine& engine)
    : TSimulatorThread("TLatencySimulationThread", engine.ErrorSink()), engine_(engine) {}

void TLatencySimulationThread::Execute() {
  platform::Timer timer;
  // A frame may already wait (the queue outlives a latency switch-off): look at once.
  timer.SetPeriodic(std::chrono::nanoseconds(0), std::chrono::nanoseconds(0));
  ProcessorWaitBudget budget;
  while (!Terminated()) {
    const int which = platform::WaitAny({&StopEvent(), &timer, &engine_.LatencyWake});
    if (which == 0) break;
    if (which == platform::kWaitFailed) ThrowWaitFailure();
    // A head whose due time is near is waited for here and released at once; each head at most
    // once, so that a due time that does not come in real time (a test's clock) falls back to
    // the timer.
    std::optional<platform::Clock::Monotonic::time_point> waitedFor;
    for (;;) {
      std::optional<platform::Clock::Monotonic::time_point> due;
      {
        // The frames of a pass leave from this thread when their way's send thread is idle.
        TForwardBatch pass(engine_, false);
        due = ReleaseLatencyQueue(engine_);
      }
      if (!due) {
        timer.Cancel();
        break;
      }
      const auto left = *due - engine_.Clock().Now();
      if (left > kWakeEarly) {
        timer.SetAt(*due - kWakeEarly);
        break;
      }
      if (waitedFor == due || !budget.Wait(left, [&] { return Terminated(); })) {
        timer.SetAt(*due);
        break;
      }
      waitedFor = due;
    }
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
