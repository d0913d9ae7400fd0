/*
 * Records the calling thread's network namespace as a descriptor when constructed, and lets a
 * scope move the current thread into it, returning it to its earlier namespace when the scope
 * ends. The move is skipped when the thread is already there.
 */
#include "driver/daemon/HomeNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include "platform/SystemError.h"

namespace driver::daemon {
namespace {

constexpr const char* kThreadNamespace = "/proc/thread-self/ns/net";

platform::FileDescriptor OpenThreadNamespace() {
  return platform::FileDescriptor(
      platform::SystemCall("open /proc/thread-self/ns/net", ::open(kThreadNamespace, O_RDONLY | O_CLOEXEC)));
}

// Two paths name the same namespace when their device and inode match. A failing stat counts as
// different, so the caller then calls setns.
bool SameNamespace(int fd, const char* path) {
  struct stat a {};
  struct stat b {};
  if (::fstat(fd, &a) < 0 || ::stat(path, &b) < 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

HomeNamespace::HomeNamespace() : home_(OpenThreadNamespace()) {}

HomeNamespace::Entered::Entered(const HomeNamespace& home) {
  if (SameNamespace(home.home_.get(), kThreadNamespace)) return;
  platform::FileDescriptor previous = OpenThreadNamespace();
  platform::SystemCall("setns", ::setns(home.home_.get(), CLONE_NEWNET));
  previous_ = std::move(previous);
}

HomeNamespace::Entered::~Entered() {
  // Going back to a namespace this thread was just in cannot fail for lack of rights.
  if (previous_) (void)::setns(previous_.get(), CLONE_NEWNET);
}

}  // namespace driver::daemon
