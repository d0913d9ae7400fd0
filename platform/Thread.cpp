#include "platform/Thread.h"

#include <pthread.h>

#include <cassert>

namespace platform {

Thread::Thread(std::string name) : name_(std::move(name)) {}

Thread::~Thread() { Stop(); }

void Thread::Start() {
  [[maybe_unused]] const bool started = worker_.Start([this] { Run(); });
  assert(started);
}

void Thread::Terminate() noexcept {
  terminated_.store(true, std::memory_order_release);
  worker_.RequestStop();
}

void Thread::Join() noexcept { worker_.Join(); }

void Thread::Run() noexcept {
#if !defined(_WIN32)
  // Kernel thread names hold 15 characters; the class name is what a debugger should show.
  ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
#endif
  try {
    Execute();
  } catch (...) {
    failure_ = std::current_exception();
    OnFailure(failure_);
  }
  finished_.store(true);
}

}  // namespace platform
