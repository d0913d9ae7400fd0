/*
 * Builds and removes the veth pair that carries one intercepted interface's frames. Each end's
 * name is a fixed prefix plus the interface index, so pairs left by an earlier run can be found by
 * name alone. The constructor creates the pair, then looks up both indices, turns off IPv6 and
 * some offloads, and brings both ends up; if any step throws, Delete removes the pair before the
 * error goes on. Delete runs again from the destructor and is harmless once the indices are zero.
 */
#include "driver/linux/CaptureVeth.h"

#include <cerrno>

#include "driver/linux/Ipv6Switch.h"
#include "driver/linux/Offloads.h"
#include "driver/linux/VethLinks.h"
#include "platform/Netlink.h"
#include "platform/SystemError.h"

namespace driver::linux_binding {
namespace {

// True only for the prefix followed by one or more decimal digits: "lwk12" matches, "lwk" and
// "lwk1a" do not.
bool HasIndexAfter(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
  for (const char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int IndexOf(platform::NetlinkSocket& netlink, const std::string& name) {
  const auto link = platform::FindLink(netlink, name);
  // A missing link is reported as ENODEV, so callers see the same SystemError the kernel would
  // give.
  if (!link) throw platform::SystemError("RTM_GETLINK " + name, ENODEV);
  return link->Index;
}

}  // namespace

std::string KernelEndName(int interfaceIndex) { return std::string(kKernelEndPrefix) + std::to_string(interfaceIndex); }
std::string UserEndName(int interfaceIndex) { return std::string(kUserEndPrefix) + std::to_string(interfaceIndex); }

bool IsCaptureLinkName(std::string_view name) {
  return HasIndexAfter(name, kKernelEndPrefix) || HasIndexAfter(name, kUserEndPrefix);
}

CaptureVeth::CaptureVeth(platform::NetlinkSocket& netlink, int ethtoolFd, int interfaceIndex, std::uint32_t mtu)
    : netlink_(netlink),
      kernelName_(linux_binding::KernelEndName(interfaceIndex)),
      userName_(linux_binding::UserEndName(interfaceIndex)) {
  CreateVethPair(netlink_, kernelName_, userName_, mtu);
  // From here on the pair exists, so every failure must delete it before rethrowing.
  try {
    // If this lookup throws, kernelEnd_ is still 0 and Delete falls back to finding the kernel end
    // by name.
    kernelEnd_ = IndexOf(netlink_, kernelName_);
    userEnd_ = IndexOf(netlink_, userName_);
    DisableIpv6(kernelName_);
    DisableIpv6(userName_);
    SwitchOffFeatures(ethtoolFd, kernelName_, IsUndescribedOffload);
    SwitchOffFeatures(ethtoolFd, kernelName_, IsReceiveAggregation);
    SwitchOffFeatures(ethtoolFd, userName_, IsReceiveAggregation);
    SetLinkUp(netlink_, userEnd_, true);
    SetLinkUp(netlink_, kernelEnd_, true);
  } catch (...) {
    Delete();
    throw;
  }
}

CaptureVeth::~CaptureVeth() { Delete(); }

void CaptureVeth::Delete() noexcept {
  try {
    // Deleting one end takes its peer with it.
    if (kernelEnd_ != 0) {
      DeleteLink(netlink_, kernelEnd_);
    } else if (const auto link = platform::FindLink(netlink_, kernelName_)) {
      DeleteLink(netlink_, link->Index);
    }
  } catch (const platform::Error&) {
    // Already gone with its namespace, or the kernel refuses: RemoveCaptureLinks at the next start.
  }
  // Zeroed so that a later Delete, such as the destructor's after a constructor's cleanup, does
  // nothing.
  kernelEnd_ = 0;
  userEnd_ = 0;
}

int RemoveCaptureLinks(platform::NetlinkSocket& netlink) {
  int removed = 0;
  // The list is read once, so it holds both ends of each pair; deleting the first takes its peer,
  // and the peer's delete then fails with ENODEV, so removed counts pairs.
  for (const auto& link : platform::ListLinks(netlink)) {
    if (link.Kind != "veth" || !IsCaptureLinkName(link.Name)) continue;
    try {
      DeleteLink(netlink, link.Index);
      ++removed;
    } catch (const platform::SystemError& error) {
      // The peer of an end deleted a moment ago.
      if (error.code() != ENODEV) throw;
    }
  }
  return removed;
}

}  // namespace driver::linux_binding
