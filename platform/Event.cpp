/*
 * Implements Event on a Linux eventfd counter and WaitAny on poll. Set adds one to the counter.
 * TryConsume reads it, which returns the count and zeroes it; because the descriptor is
 * non-blocking, reading a zero counter fails instead of waiting. WaitAny polls every descriptor,
 * then consumes the first readable one in index order.
 */
#include "platform/Event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/SystemError.h"

namespace platform {

Event::Event(bool initiallySet)
    : fd_(SystemCall("eventfd", ::eventfd(initiallySet ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK))) {}

// Several Sets before a wait add up, but one read clears them all, so together they wake a single
// wait.
void Event::Set() noexcept {
  const std::uint64_t one = 1;
  // A full counter (never reached in practice) still leaves the event readable, i.e. set.
  [[maybe_unused]] auto written = ::write(fd_.get(), &one, sizeof one);
}

bool Event::TryConsume() noexcept {
  std::uint64_t value;
  // On a zero counter the read fails with EAGAIN because of EFD_NONBLOCK, which gives false.
  return ::read(fd_.get(), &value, sizeof value) == sizeof value;
}

void Event::Reset() noexcept { TryConsume(); }

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds and never goes negative; 0 makes poll return at once.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

int WaitAny(std::span<Waitable* const> events, std::chrono::milliseconds timeout) {
  // Up to eight events fit in a stack array; more go to a heap vector.
  pollfd stackFds[8];
  std::vector<pollfd> heapFds;
  pollfd* fds = stackFds;
  if (events.size() > std::size(stackFds)) {
    heapFds.resize(events.size());
    fds = heapFds.data();
  }
  const bool infinite = timeout.count() < 0;
  const auto deadline = Clock::now() + (infinite ? std::chrono::milliseconds(0) : timeout);
  for (;;) {
    // The entries are rebuilt on every pass because poll overwrites revents.
    for (std::size_t i = 0; i < events.size(); ++i) fds[i] = {events[i]->fd(), POLLIN, 0};
    // After EINTR the loop goes round again and recomputes the time left.
    int ready = ::poll(fds, events.size(), infinite ? -1 : RemainingMs(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return kWaitFailed;
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (fds[i].revents & (POLLERR | POLLNVAL)) {
        errno = EBADF;
        return kWaitFailed;
      }
      // Another waiter may have consumed the signal between poll and read: then look further.
      if ((fds[i].revents & POLLIN) && events[i]->TryConsume()) return static_cast<int>(i);
    }
    // When poll saw readiness but every consume failed, the loop polls again with whatever time
    // remains.
    if (!infinite && RemainingMs(deadline) == 0) return kWaitTimeout;
  }
}

int WaitAny(std::initializer_list<Waitable*> events, std::chrono::milliseconds timeout) {
  return WaitAny(std::span<Waitable* const>(events.begin(), events.size()), timeout);
}

std::string OsErrorText(int code) {
  return "System Error.  Code: " + std::to_string(code) + ".\n" + ErrorText(code);
}

}  // namespace platform
