/*
 * Runs small subclasses of the thread base class to check its life cycle. Start runs the
 * overridden Execute on a thread of its own, Stop ends it through the stop event and Terminated,
 * and Failure keeps the exception that ended Execute, or null when none did. Each subclass calls
 * Stop in its own destructor. The last test checks that the manual clock stands still until
 * Advance moves it.
 */
#include "platform/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "platform/Clock.h"

using namespace std::chrono_literals;

namespace {

// Waits on its work signal and its stop event, as every engine thread does.
class Worker final : public platform::Thread {
 public:
  Worker() : Thread("Worker") {}
  // Stops the thread here, while work and rounds still exist, because Execute uses them and a
  // derived class's members are destroyed before the base destructor runs.
  ~Worker() override { Stop(); }
  platform::Event work;
  std::atomic<int> rounds{0};

 protected:
  void Execute() override {
    while (!Terminated()) {
      // WaitAny gives the position of the signalled event in the list, so 0 is work and 1 is the
      // stop event, which ends the loop.
      int which = platform::WaitAny({&work, &StopEvent()});
      if (which != 0) break;
      ++rounds;
    }
  }
};

TEST(Thread, RunsUntilTerminated) {
  Worker worker;
  worker.Start();
  worker.work.Set();
  // Polls up to 5000 times 1 ms, about five seconds, for the first round to be counted.
  for (int i = 0; i < 5000 && worker.rounds.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(worker.rounds.load(), 1);
  EXPECT_TRUE(worker.Running());
  worker.Stop();
  EXPECT_FALSE(worker.Running());
  EXPECT_TRUE(worker.Terminated());
  EXPECT_EQ(worker.Failure(), nullptr);
}

TEST(Thread, DestroyingAnUnstartedThreadIsHarmless) {
  Worker worker;
  EXPECT_FALSE(worker.Running());
}

class Failing final : public platform::Thread {
 public:
  Failing() : Thread("Failing") {}
  ~Failing() override { Stop(); }

 protected:
  void Execute() override { throw std::runtime_error("no disk"); }
};

TEST(Thread, KeepsWhatEndedExecute) {
  Failing thread;
  thread.Start();
  thread.Join();
  ASSERT_NE(thread.Failure(), nullptr);
  try {
    std::rethrow_exception(thread.Failure());
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no disk");
  }
}

TEST(ManualClock, MovesOnlyWhenAdvanced) {
  using namespace std::chrono;
  platform::ManualClock clock(system_clock::time_point(seconds(1'700'000'000)));
  const auto start = clock.Now();
  EXPECT_EQ(clock.Now(), start);
  clock.Advance(1500ms);
  EXPECT_EQ(clock.Now() - start, 1500ms);
  // 1,700,000,000 s plus 1,500 ms is 1,700,000,001,500 ms, so the wall time moves with Advance as
  // well.
  EXPECT_EQ(duration_cast<milliseconds>(clock.WallNow().time_since_epoch()).count(), 1'700'000'001'500);
}

}  // namespace
