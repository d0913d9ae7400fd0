#pragma once

#include <string>
#include <vector>

#include "engine/SimulatorThread.h"
#include "platform/Event.h"
#include "platform/Lock.h"

namespace engine {

// Where engine threads leave their error texts for the thread that shows them. Posting never
// waits for anyone, so a thread that fails while Stop joins it cannot deadlock against a window
// that would show the message with a blocking call; the owner takes the texts later, woken by the
// event.
class TErrorMailbox {
 public:
  TErrorMailbox() = default;
  TErrorMailbox(const TErrorMailbox&) = delete;
  TErrorMailbox& operator=(const TErrorMailbox&) = delete;

  void Post(std::string text) EXCLUDES(lock_);
  // The texts posted since the last call, oldest first.
  std::vector<std::string> Take() EXCLUDES(lock_);
  // Set by every post; the owner waits on it or polls its descriptor.
  platform::Event& Posted() noexcept { return posted_; }
  // A sink for the engine that posts here; the mailbox must outlive the engine.
  TErrorSink Sink() {
    return [this](const std::string& text) { Post(text); };
  }

 private:
  platform::Lock lock_;
  std::vector<std::string> texts_ GUARDED_BY(lock_);
  platform::Event posted_;
};

}  // namespace engine
