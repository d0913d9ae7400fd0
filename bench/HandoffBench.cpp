// What a thread hand-off and a timer wake cost on this machine, the floor under the frame path's
// added latency: every frame is handed on three times per direction (the capture wakes the
// daemon's frame loop, the frame loop the engine's reader, the reader's send the frame loop again),
// each time to a thread waiting in poll on an eventfd or a socket, and a delayed frame is released
// by a timerfd wake on top.
//
// Prints, in microseconds:
//   handoff_idle_median_us / _p99_us   one wake of a thread waiting in poll, measured as half a
//                                      ping-pong between two threads, with a pause between samples
//                                      so that the processors go idle as between a ping's echoes
//   handoff_busy_median_us / _p99_us   the same back to back
//   timer_late_median_us / _p99_us     how late a 1 ms timerfd wakes its thread
//   passthrough_rtt_bound_us           6 idle hand-offs: what pass-through adds to a round trip at
//                                      the least with today's threads
//   fixed_latency_unled_error_us       2 x (timer lateness + 2 idle hand-offs): the error of a
//                                      fixed latency per round trip if delayed frames left when
//                                      due; the engine hands them back ahead by the lag the daemon
//                                      measures, which takes the usual part of it off the mean
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void Wait(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 5000) < 0) {
  }
  std::uint64_t value;
  if (read(fd, &value, sizeof value) < 0) std::perror("read");
}

void Signal(int fd) {
  const std::uint64_t one = 1;
  if (write(fd, &one, sizeof one) < 0) std::perror("write");
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

// Half of each ping-pong between this thread and an echoing one, in microseconds.
std::vector<double> PingPong(int samples, std::chrono::microseconds pause) {
  const int ping = eventfd(0, EFD_CLOEXEC);
  const int pong = eventfd(0, EFD_CLOEXEC);
  if (ping < 0 || pong < 0) {
    std::perror("eventfd");
    std::exit(1);
  }
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    for (int i = 0; i < samples; ++i) {
      Wait(ping);
      Signal(pong);
    }
  });
  std::vector<double> halves;
  halves.reserve(static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    const auto start = Clock::now();
    Signal(ping);
    Wait(pong);
    const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    halves.push_back(took / 2);
  }
  echo.join();
  close(ping);
  close(pong);
  return halves;
}

// How late a timerfd armed for 1 ms after now fires, as its waiting thread sees it.
std::vector<double> TimerLateness(int samples) {
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (timer < 0) {
    std::perror("timerfd_create");
    std::exit(1);
  }
  std::vector<double> late;
  late.reserve(static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::int64_t due = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec + 1000000;
    itimerspec when{};
    when.it_value.tv_sec = due / 1000000000;
    when.it_value.tv_nsec = due % 1000000000;
    timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, nullptr);
    Wait(timer);
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t woke = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    late.push_back(static_cast<double>(woke - due) / 1000.0);
  }
  close(timer);
  return late;
}

}  // namespace

int main(int argc, char** argv) {
  int samples = 2000;
  if (argc > 2 && std::strcmp(argv[1], "--samples") == 0) samples = std::max(10, std::atoi(argv[2]));
  const auto idle = PingPong(samples, std::chrono::microseconds(2000));
  const auto busy = PingPong(samples * 10, std::chrono::microseconds(0));
  const auto timer = TimerLateness(samples);
  const double idleMedian = Percentile(idle, 50);
  const double timerMedian = Percentile(timer, 50);
  std::printf("handoff_idle_median_us %.1f\n", idleMedian);
  std::printf("handoff_idle_p99_us %.1f\n", Percentile(idle, 99));
  std::printf("handoff_busy_median_us %.1f\n", Percentile(busy, 50));
  std::printf("handoff_busy_p99_us %.1f\n", Percentile(busy, 99));
  std::printf("timer_late_median_us %.1f\n", timerMedian);
  std::printf("timer_late_p99_us %.1f\n", Percentile(timer, 99));
  std::printf("passthrough_rtt_bound_us %.0f\n", 6 * idleMedian);
  std::printf("fixed_latency_unled_error_us %.0f\n", 2 * (timerMedian + 2 * idleMedian));
  return 0;
}
