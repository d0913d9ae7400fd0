#pragma once

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/FileDescriptor.h"
#include "platform/Lock.h"
#include "platform/ThreadSafety.h"

// SIGINT and SIGTERM end the runner wherever it is. In the emulation loop the first one asks the
// loop to stop, which undoes the emulation and prints the summary; anywhere else (connecting to a
// daemon that does not answer, loading, starting or stopping, --check, --list-adapters) and on a
// second signal the process ends at once with 128 + the signal's number, as it does when the clean
// stop has not ended the process within kCleanStopBound. An emulation ended that way is undone by
// tsrdrv when the connection closes.
namespace runner {

class TStopSignals {
 public:
  static constexpr std::chrono::seconds kCleanStopBound{10};

  // The signals must already be blocked in every thread, so that only this object receives them.
  // Throws platform::SystemError.
  explicit TStopSignals(const sigset_t& signals);
  ~TStopSignals();
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

  // Readable once a stop was asked while the loop was watching: the loop's StopFd.
  int LoopStopFd() const { return loopStop_.get(); }
  // The loop's TRunHost::StopWatched.
  void SetLoopWatching(bool watching);

 private:
  void Run() noexcept;
  [[noreturn]] static void Exit(int signal, const std::string& why) noexcept;

  platform::FileDescriptor signals_;
  platform::FileDescriptor loopStop_;
  platform::FileDescriptor quit_;
  platform::Lock lock_;
  bool watching_ GUARDED_BY(lock_) = false;
  bool asked_ GUARDED_BY(lock_) = false;
  std::thread thread_;  // last: started once everything it uses exists
};

}  // namespace runner
