#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "platform/ThreadSafety.h"

namespace platform {

// The engine's locks are recursive: a frame released from a queue re-enters RateLock on its way to
// re-injection, so a re-entry only checks the owner and counts instead of calling into the mutex.
class CAPABILITY("mutex") RecursiveLock {
 public:
  void lock() ACQUIRE() {
    const pthread_t self = ::pthread_self();
    // Only this thread ever stores its own id, so a stale read can never look like ownership.
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return;
    }
    mutex_.lock();
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
  }
  void unlock() RELEASE() {
    if (--depth_ == 0) {
      owner_.store(pthread_t{}, std::memory_order_relaxed);
      mutex_.unlock();
    }
  }

 private:
  std::mutex mutex_;
  std::atomic<pthread_t> owner_{};
  int depth_ = 0;  // touched by the owner only
};

// A plain, non-recursive lock for short queue sections.
class CAPABILITY("mutex") Lock {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Many readers or one writer: for state that a hot path only reads while set-up changes it rarely.
class CAPABILITY("mutex") SharedLock {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedLock& lock) ACQUIRE_SHARED(lock) : lock_(lock) { lock_.lock_shared(); }
  ~ReaderLock() RELEASE() { lock_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedLock& lock_;
};

template <typename L>
class SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(L& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~ScopedLock() RELEASE() { lock_.unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  L& lock_;
};

}  // namespace platform

namespace platform {

// A scoped lock that can be left before the end of its scope.
template <typename L>
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(L& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~UniqueLock() RELEASE() {
    if (held_) lock_.unlock();
  }
  void Unlock() RELEASE() {
    lock_.unlock();
    held_ = false;
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

 private:
  L& lock_;
  bool held_ = true;
};

}  // namespace platform
