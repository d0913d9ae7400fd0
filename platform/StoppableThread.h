#pragma once

#include <thread>
#include <utility>

#include "platform/Event.h"

namespace platform {

// A thread and the event that asks it to stop: what every long-running thread of the program and
// the daemon needs. The body watches StopEvent (poll its descriptor or WaitAny on it) and returns
// once it is set. Its owner declares it after everything the body uses, so that the destructor's
// Stop runs before any of that goes.
class StoppableThread {
 public:
  StoppableThread() = default;
  ~StoppableThread() { Stop(); }
  StoppableThread(const StoppableThread&) = delete;
  StoppableThread& operator=(const StoppableThread&) = delete;

  // Runs `body` on a new thread; false (and nothing runs) while one has not been joined yet.
  template <typename Body>
  bool Start(Body&& body) {
    if (thread_.joinable()) return false;
    stop_.Reset();
    thread_ = std::thread(std::forward<Body>(body));
    return true;
  }
  void RequestStop() noexcept { stop_.Set(); }
  // A thread that joins itself (the body ending its own owner) is left to finish on its own.
  void Join() noexcept {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }
  void Stop() noexcept {
    if (!thread_.joinable()) return;
    RequestStop();
    Join();
  }

  bool Started() const noexcept { return thread_.joinable(); }
  Event& StopEvent() noexcept { return stop_; }

 private:
  Event stop_;
  std::thread thread_;
};

}  // namespace platform
