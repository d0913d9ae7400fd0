#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "driver/linux/Segment.h"

// Hand-built super-frames and an Internet checksum computed the plain way, word by word, for the
// segmentation and gluing tests.
namespace driver_linux_test {

struct SuperFrameShape {
  bool Ipv6 = false;
  bool Udp = false;
  bool Vlan = false;
  std::size_t PayloadBytes = 3000;
  std::uint16_t SegmentSize = 1448;
  std::uint8_t TcpFlags = 0x10;  // ACK
  std::uint16_t IpId = 0xfffe;   // wraps within a few segments
  std::uint32_t Sequence = 0xfffff000;
  std::uint16_t SourcePort = 40000;
};

// A frame as a sender's stack hands it to a device with segmentation offload: one IP packet with
// the whole payload (a pattern of the payload offset), the transport checksum left partial (the
// pseudo-header sum in its field), and the offload header that says so. TCP carries a 12-byte
// timestamp option.
struct BuiltSuperFrame {
  std::vector<std::uint8_t> Bytes;
  driver::linux_binding::Offload Offload;
  std::size_t Network = 0;
  std::size_t Transport = 0;
  std::size_t Payload = 0;
};
BuiltSuperFrame BuildSuperFrame(const SuperFrameShape& shape);

std::uint8_t PayloadByte(std::size_t offset);

// Sum of big-endian 16-bit words with end-around carry, not complemented.
std::uint16_t PlainSum(std::span<const std::uint8_t> bytes, std::uint32_t start = 0);
// True when the IPv4 header checksum (if any) and the TCP or UDP checksum of a whole frame check.
bool PlainChecksumsValid(std::span<const std::uint8_t> frame, std::size_t network, std::size_t transport, bool ipv6,
                         std::uint8_t protocol);

}  // namespace driver_linux_test
