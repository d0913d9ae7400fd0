#pragma once

#include <mutex>

#include "platform/ThreadSafety.h"

namespace platform {

// The engine's locks are recursive: the frame path re-enters ParamsLock for its snapshots.
class CAPABILITY("mutex") RecursiveLock {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// A plain, non-recursive lock for short queue sections.
class CAPABILITY("mutex") Lock {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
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
