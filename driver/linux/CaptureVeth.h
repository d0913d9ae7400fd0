#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {
class NetlinkSocket;
}

namespace driver::linux_binding {

// Names of the capture veth ends: a fixed prefix and the intercepted interface's index, so that
// a pair left by a crashed daemon is recognised at the next start.
inline constexpr std::string_view kKernelEndPrefix = "lwk";
inline constexpr std::string_view kUserEndPrefix = "lwu";

std::string KernelEndName(int interfaceIndex);
std::string UserEndName(int interfaceIndex);
// True for a name this binding gives to a capture veth end.
bool IsCaptureLinkName(std::string_view name);

// The capture veth pair of one intercepted interface: the kernel end K, to which the interface's
// frames are redirected, and the user end U, where the daemon's sockets read and write. Created
// up, with IPv6 off on both ends, receive aggregation off on both, and on K only the transmit
// offloads off that a packet socket's offload header cannot describe; deleted on destruction.
class CaptureVeth {
 public:
  // In the namespace of `netlink`, which must outlive this object. `ethtoolFd` is any socket of
  // that namespace. Throws platform::Error / SystemError; nothing remains after a throw.
  CaptureVeth(platform::NetlinkSocket& netlink, int ethtoolFd, int interfaceIndex, std::uint32_t mtu);
  ~CaptureVeth();
  CaptureVeth(const CaptureVeth&) = delete;
  CaptureVeth& operator=(const CaptureVeth&) = delete;

  int KernelEnd() const noexcept { return kernelEnd_; }
  int UserEnd() const noexcept { return userEnd_; }
  const std::string& KernelEndName() const noexcept { return kernelName_; }
  const std::string& UserEndName() const noexcept { return userName_; }

 private:
  void Delete() noexcept;

  platform::NetlinkSocket& netlink_;
  std::string kernelName_;
  std::string userName_;
  int kernelEnd_ = 0;
  int userEnd_ = 0;
};

// Deletes the capture veth pairs in the netlink socket's namespace that a daemon which did not
// stop cleanly left behind. Only for start-up: it also removes pairs that are in use. Returns
// how many pairs were deleted.
int RemoveCaptureLinks(platform::NetlinkSocket& netlink);

}  // namespace driver::linux_binding
