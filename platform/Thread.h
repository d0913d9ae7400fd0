#pragma once

#include <atomic>
#include <exception>
#include <string>

#include "platform/Event.h"
#include "platform/StoppableThread.h"

namespace platform {

// A thread object in the engine's manner: Execute runs on its own thread, Terminate asks it to end
// (a flag plus the stop event it waits on beside its work signal), Join waits for it.
// A derived class must call Stop() in its own destructor: once the derived part is gone, Execute
// must no longer be running.
class Thread {
 public:
  explicit Thread(std::string name);
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  void Start();
  void Terminate() noexcept;
  void Join() noexcept;
  void Stop() noexcept {
    Terminate();
    Join();
  }

  bool Terminated() const noexcept { return terminated_.load(std::memory_order_acquire); }
  bool Running() const noexcept { return worker_.Started() && !finished_.load(); }
  Event& StopEvent() noexcept { return worker_.StopEvent(); }
  const std::string& Name() const noexcept { return name_; }
  // What ended Execute with an exception, if anything; read after Join.
  std::exception_ptr Failure() const noexcept { return failure_; }

 protected:
  virtual void Execute() = 0;
  // Called on the thread when Execute ends with an exception, before the thread finishes.
  virtual void OnFailure(std::exception_ptr) noexcept {}

 private:
  void Run() noexcept;

  std::string name_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::exception_ptr failure_;
  StoppableThread worker_;  // last: everything it uses exists before it starts and after it is joined
};

}  // namespace platform
