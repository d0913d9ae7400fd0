#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace driver::linux_binding {

// One device feature as the kernel names it (`ethtool -k` shows the same names).
struct DeviceFeature {
  std::string Name;
  bool Changeable = false;
  bool Active = false;
};

// Every feature the interface's driver reports, through the ethtool ioctl on socketFd (any
// socket of the interface's namespace). Throws SystemError("SIOCETHTOOL ... <interface>").
std::vector<DeviceFeature> ReadFeatures(int socketFd, const std::string& interfaceName);

// Switches off every changeable feature that select picks, in one request, and checks that the
// kernel really dropped them. Throws SystemError, or platform::Error naming a feature that stays on.
void SwitchOffFeatures(int socketFd, const std::string& interfaceName, bool (*select)(std::string_view name));

// Transmit offloads of the capture veth's kernel end: checksum, scatter-gather and every
// segmentation offload. With them off, the kernel segments super-frames and completes partial
// checksums on that end, so each frame read is a whole frame of at most the MTU.
bool IsTransmitOffload(std::string_view name);

// Receive aggregation (GRO, LRO): on the capture veth it would glue frames together again.
bool IsReceiveAggregation(std::string_view name);

}  // namespace driver::linux_binding
