#pragma once

#include "platform/FileDescriptor.h"

namespace driver::linux_binding {

enum class TcxDirection { Ingress, Egress };

// One BPF program attached to an interface's tcx hook through a BPF link. The link lives as long
// as its descriptor: destroying this object, or the process ending in any way, detaches the
// program and the interface passes traffic as before.
class TcxLink {
 public:
  // Attaches in the calling thread's network namespace. Throws SystemError naming the hook,
  // e.g. "BPF_LINK_CREATE tcx egress 7: No such device".
  TcxLink(int programFd, int ifindex, TcxDirection direction);

  int fd() const noexcept { return link_.get(); }

 private:
  platform::FileDescriptor link_;
};

// How many programs sit on the interface's tcx hook (in the calling thread's namespace).
// Throws SystemError("BPF_PROG_QUERY ...") when the kernel cannot tell.
int CountTcxPrograms(int ifindex, TcxDirection direction);

}  // namespace driver::linux_binding
