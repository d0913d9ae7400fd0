#include "platform/Thread.h"

#include <pthread.h>

#include <cassert>

namespace platform {

Thread::Thread(std::string name) : name_(std::move(name)) {}

Thread::~Thread() { Stop(); }

void Thread::Start() {
  assert(!thread_.joinable());
  thread_ = std::thread(&Thread::Run, this);
}

void Thread::Terminate() noexcept {
  terminated_.store(true, std::memory_order_release);
  stopEvent_.Set();
}

void Thread::Join() noexcept {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Thread::Run() noexcept {
  // Kernel thread names hold 15 characters; the class name is what a debugger should show.
  ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
  try {
    Execute();
  } catch (...) {
    failure_ = std::current_exception();
    OnFailure(failure_);
  }
  finished_.store(true);
}

}  // namespace platform
