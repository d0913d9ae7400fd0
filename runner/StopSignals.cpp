/*
 * A background thread waits on a signalfd for the blocked stop signals and on the quit eventfd.
 * While the loop is watching, the first signal makes loopStop_ readable and starts a
 * kCleanStopBound deadline. A signal outside the loop, a second signal, or the deadline passing
 * ends the process at once with 128 + the signal's number. The destructor writes quit_ and joins
 * the thread.
 */
#include "runner/StopSignals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <cstdint>
#include <string>

#include "platform/SystemError.h"

namespace runner {

// The members are built in declaration order, so the descriptors exist before thread_ starts Run.
TStopSignals::TStopSignals(const sigset_t& signals)
    : signals_(platform::SystemCall("signalfd", ::signalfd(-1, &signals, SFD_CLOEXEC))),
      loopStop_(platform::SystemCall("eventfd", ::eventfd(0, EFD_CLOEXEC))),
      quit_(platform::SystemCall("eventfd", ::eventfd(0, EFD_CLOEXEC))),
      thread_([this] { Run(); }) {}

TStopSignals::~TStopSignals() {
  const std::uint64_t one = 1;
  (void)::write(quit_.get(), &one, sizeof one);
  // The write to quit_ above makes Run return, so this join does not block on a signal that never
  // comes.
  thread_.join();
}

void TStopSignals::SetLoopWatching(bool watching) {
  platform::ScopedLock guard(lock_);
  watching_ = watching;
}

void TStopSignals::Run() noexcept {
  using std::chrono::steady_clock;
  std::optional<steady_clock::time_point> deadline;
  int asking = 0;
  for (;;) {
    pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {quit_.get(), POLLIN, 0}};
    int timeout = -1;
    if (deadline) {
      // The wait is rounded up and never negative: 9.2 ms left polls for 10 ms. Rounding down
      // could let poll time out just before the deadline, and that would exit early.
      timeout = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(*deadline - steady_clock::now()).count()));
    }
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Quit is checked before any pending signal, so destruction is not turned into an exit.
    if (fds[1].revents != 0) return;
    if (ready == 0) {
      // The loop or the stop behind it waits on a daemon that does not answer.
      Exit(asking, " (the emulation did not end within " + std::to_string(kCleanStopBound.count()) + " s)");
    }
    signalfd_siginfo info{};
    // A short or failed read is skipped rather than treated as a signal.
    if (::read(signals_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    const int signal = static_cast<int>(info.ssi_signo);
    {
      platform::ScopedLock guard(lock_);
      // asked_ is never reset, so any later signal falls through to Exit. `asking` keeps the first
      // signal, so the timeout message names it.
      if (watching_ && !asked_) {
        asked_ = true;
        const std::uint64_t one = 1;
        (void)::write(loopStop_.get(), &one, sizeof one);
        asking = signal;
        deadline = steady_clock::now() + kCleanStopBound;
        continue;
      }
    }
    Exit(signal, "");
  }
}

// SIGINT (2) gives exit code 130. Any other signal is reported as SIGTERM.
void TStopSignals::Exit(int signal, const std::string& why) noexcept {
  // Written past stdio in one call: a thread blocked on a full pipe may hold a stream's lock, and
  // no other thread is waited for.
  const std::string line = std::string("Stopped by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + why + "\n";
  (void)::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(128 + signal);
}

}  // namespace runner
