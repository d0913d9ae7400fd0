/*
 * Signals client events by writing an 8-byte value of 1 to their descriptor. A thread can gather
 * signals in a SignalBatch, so that each event is signalled once when the batch flushes.
 */
#include "driver/core/EventHandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace driver {

EventHandle::EventHandle(platform::FileDescriptor fd) noexcept : fd_(std::move(fd)) {
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  // Made non-blocking so Signal never stalls its caller; a failed flag query leaves the descriptor
  // as it is.
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
}

void EventHandle::Signal() noexcept {
  const std::uint64_t one = 1;
  // The write result is ignored, so a failed signal is lost.
  [[maybe_unused]] const auto written = ::write(fd_.get(), &one, sizeof one);
}

namespace {

// Each thread has its own batch. On a thread with none, SignalOrDefer signals at once.
thread_local SignalBatch* currentBatch = nullptr;

}  // namespace

SignalBatch::SignalBatch() noexcept { currentBatch = this; }

SignalBatch::~SignalBatch() {
  Flush();
  currentBatch = nullptr;
}

void SignalBatch::Flush() noexcept {
  for (std::size_t i = 0; i < count_; ++i) {
    pending_[i]->Signal();
    pending_[i].reset();
  }
  count_ = 0;
}

void SignalOrDefer(const EventRef& event) noexcept {
  SignalBatch* batch = currentBatch;
  if (batch == nullptr) {
    event->Signal();
    return;
  }
  // An event already pending is not added twice. When the batch is full, the event is signalled at
  // once instead.
  for (std::size_t i = 0; i < batch->count_; ++i) {
    if (batch->pending_[i] == event) return;
  }
  if (batch->count_ == SignalBatch::kCapacity) {
    event->Signal();
    return;
  }
  batch->pending_[batch->count_++] = event;
}

}  // namespace driver
