#pragma once

#include "platform/FileDescriptor.h"

namespace driver::daemon {

// The network namespace the daemon serves, fixed when this object is made (the calling thread's).
// Sockets bind to the namespace of the thread that creates them, and control requests may reach
// the daemon on any thread, so every socket and link the daemon creates is made inside an Entered
// scope. In the daemon all threads share one namespace and entering costs one stat.
class HomeNamespace {
 public:
  // Throws SystemError("open /proc/thread-self/ns/net").
  HomeNamespace();

  // Moves the calling thread into the home namespace for its lifetime and back afterwards.
  class Entered {
   public:
    // Throws SystemError("setns") when the thread cannot be moved.
    explicit Entered(const HomeNamespace& home);
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    platform::FileDescriptor previous_;  // valid only when the thread was moved
  };

 private:
  platform::FileDescriptor home_;
};

}  // namespace driver::daemon
