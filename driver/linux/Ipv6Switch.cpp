#include "driver/linux/Ipv6Switch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileDescriptor.h"
#include "platform/SystemError.h"

namespace driver::linux_binding {

void DisableIpv6(const std::string& interfaceName) {
  if (interfaceName.empty() || interfaceName.find('/') != std::string::npos || interfaceName == "." ||
      interfaceName == "..") {
    throw platform::SystemError("disable_ipv6 " + interfaceName, EINVAL);
  }
  // /proc/sys/net resolves against the network namespace of the calling thread.
  const std::string path = "/proc/sys/net/ipv6/conf/" + interfaceName + "/disable_ipv6";
  platform::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!file) {
    // No IPv6 in this kernel or namespace: nothing to switch off.
    if (errno == ENOENT && ::access("/proc/sys/net/ipv6", F_OK) != 0) return;
    platform::ThrowSystemError("disable_ipv6 " + interfaceName);
  }
  if (::write(file.get(), "1\n", 2) != 2) platform::ThrowSystemError("disable_ipv6 " + interfaceName);
}

}  // namespace driver::linux_binding
