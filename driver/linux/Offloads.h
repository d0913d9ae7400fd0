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

// Transmit offloads: checksum, scatter-gather and every segmentation offload.
bool IsTransmitOffload(std::string_view name);

// Transmit offloads whose super-frames or partial checksums the virtio_net_hdr of a packet socket
// cannot describe (tunnels, SCTP, frame lists, ...). Off on the capture veth's kernel end, so the
// kernel finishes those frames itself there; TCP and UDP segmentation and the Internet checksum
// stay on and reach the daemon whole.
bool IsUndescribedOffload(std::string_view name);

// Receive aggregation (GRO, LRO): on the capture veth it would glue frames together again.
bool IsReceiveAggregation(std::string_view name);

}  // namespace driver::linux_binding
