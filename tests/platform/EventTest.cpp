/*
 * Exercises platform::Event, platform::Timer and WaitAny. WaitAny takes a list of Waitable
 * pointers and returns the index of the one that fired, kWaitTimeout or kWaitFailed. Events reset
 * themselves: a wait that returns an event consumes its signal, and several Set calls before a
 * wait leave a single signal. When several are signalled, WaitAny returns the lowest index and
 * consumes only that one, so repeated calls step through them in order. A 0ms timeout only polls,
 * and the calls made without a timeout here return only because another thread sets an event in
 * the list.
 */
#include "platform/Event.h"
#include "platform/SystemError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(Event, AutoResetsAfterOneWait) {
  platform::Event e;
  EXPECT_EQ(platform::WaitAny({&e}, 0ms), platform::kWaitTimeout);
  e.Set();
  e.Set();  // setting twice is still one signal
  EXPECT_EQ(platform::WaitAny({&e}, 0ms), 0);
  EXPECT_EQ(platform::WaitAny({&e}, 0ms), platform::kWaitTimeout);
  // Event(true) starts out signalled. Reset drops a pending signal, so the Set just before it is
  // lost.
  platform::Event initially(true);
  EXPECT_EQ(platform::WaitAny({&initially}, 0ms), 0);
  initially.Set();
  initially.Reset();
  EXPECT_EQ(platform::WaitAny({&initially}, 0ms), platform::kWaitTimeout);
}

TEST(Event, WaitAnyReturnsTheLowestSignalledAndResetsOnlyThatOne) {
  platform::Event a, b, c;
  b.Set();
  c.Set();
  EXPECT_EQ(platform::WaitAny({&a, &b, &c}, 0ms), 1);
  EXPECT_EQ(platform::WaitAny({&a, &b, &c}, 0ms), 2);
  EXPECT_EQ(platform::WaitAny({&a, &b, &c}, 0ms), platform::kWaitTimeout);
}

TEST(Event, WaitAnyOverManyEvents) {
  // The signalled event is index 17 of 20, so the returned index must map back to its position in
  // a long list.
  std::vector<platform::Event> events(20);
  std::vector<platform::Waitable*> pointers;
  for (auto& e : events) pointers.push_back(&e);
  events[17].Set();
  EXPECT_EQ(platform::WaitAny(pointers, 0ms), 17);
}

TEST(Event, WakesAWaiterOnAnotherThread) {
  platform::Event work, stop;
  std::atomic<int> woke{-3};
  // The waiter returns only because stop is set, and 1 is stop's position in its list.
  std::thread waiter([&] { woke = platform::WaitAny({&work, &stop}); });
  stop.Set();
  waiter.join();
  EXPECT_EQ(woke.load(), 1);
}

TEST(Event, OneSetWakesOneOfTwoWaiters) {
  platform::Event e, stop;
  std::atomic<int> woken{0};
  auto wait = [&] {
    if (platform::WaitAny({&e, &stop}) == 0) ++woken;
  };
  std::thread first(wait), second(wait);
  e.Set();
  // Whichever waiter took the signal, the other must still be waiting; release it.
  for (int i = 0; i < 2000 && woken.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  stop.Set();
  first.join();
  second.join();
  // The loop above gives the waiters up to about two seconds to count the signal. woken must end
  // at exactly 1, so one Set woke only one of the two waiters.
  EXPECT_EQ(woken.load(), 1);
}

#if defined(_WIN32)
TEST(Event, FailedWaitReportsTheSystemError) {
  // ERROR_INVALID_HANDLE, worded by the system without its closing line break.
  const std::string text = platform::OsErrorText(6);
  // rfind from position 0 checks the prefix. After that fixed prefix, which carries the code,
  // comes the system's own message, which must not be empty.
  EXPECT_EQ(text.rfind("System Error.  Code: 6.\n", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("System Error.  Code: 6.\n").size()) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text, "System Error.  Code: 6.\n" + platform::WindowsErrorText(6));
}

TEST(Event, WaitAnyOnAClosedHandleFailsWithTheSystemCode) {
  // A waitable whose handle is gone, as after a double close.
  class Closed final : public platform::Waitable {
   public:
    // A null handle makes the wait fail even though `set` is already signalled. WaitAny then
    // returns kWaitFailed and leaves the system code in errno.
    void* handle() const noexcept override { return nullptr; }
    bool TryConsume() noexcept override { return false; }
  } closed;
  platform::Event set(true);
  errno = 0;
  EXPECT_EQ(platform::WaitAny({&closed, &set}, 0ms), platform::kWaitFailed);
  EXPECT_EQ(errno, 6);
}
#else
TEST(Event, FailedWaitReportsTheSystemError) {
  // On this branch the text is the same prefix, followed by the system's message for that code.
  EXPECT_EQ(platform::OsErrorText(9), "System Error.  Code: 9.\nBad file descriptor");
}
#endif

}  // namespace

#include "platform/Timer.h"

namespace {

TEST(Timer, PeriodicExpiriesAreWaitedOnLikeEvents) {
  platform::Timer timer;
  platform::Event stop;
  EXPECT_EQ(platform::WaitAny({&stop, &timer}, 0ms), platform::kWaitTimeout);
  // The first expiry is due at once and later ones every millisecond, so two 5-second waits both
  // return the timer's index 1.
  timer.SetPeriodic(0ms, 1ms);
  EXPECT_EQ(platform::WaitAny({&stop, &timer}, 5000ms), 1);
  EXPECT_EQ(platform::WaitAny({&stop, &timer}, 5000ms), 1);  // it goes on expiring
  // Cancel stops further expiries but may leave one already pending, and TryConsume drops it so
  // the 20ms wait must time out.
  timer.Cancel();
  timer.TryConsume();
  EXPECT_EQ(platform::WaitAny({&stop, &timer}, 20ms), platform::kWaitTimeout);
}

TEST(Timer, AnAbsoluteTimeInThePastExpiresAtOnce) {
  platform::Timer timer;
  // SetAt takes a steady_clock time point: one in the past fires at once, and one an hour ahead
  // must not fire within 10ms.
  timer.SetAt(std::chrono::steady_clock::now() - 1s);
  EXPECT_EQ(platform::WaitAny({&timer}, 5000ms), 0);
  timer.SetAt(std::chrono::steady_clock::now() + 1h);
  EXPECT_EQ(platform::WaitAny({&timer}, 10ms), platform::kWaitTimeout);
}

}  // namespace
