/*
 * Finds where the network header, transport header and payload begin in an Ethernet frame,
 * skipping up to two VLAN tags. Only IPv4 or IPv6 carrying TCP or UDP is accepted; any other type,
 * or a frame too short for its headers, gives nullopt. For IPv6 with extension headers the caller
 * supplies the transport offset and protocol.
 */
#include "driver/linux/FrameLayout.h"

#include "driver/linux/Checksum.h"

namespace driver::linux_binding {
namespace {

constexpr std::size_t kEthernetHeader = 14;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kMinimumTcpHeader = 20;

}  // namespace

std::optional<FrameLayout> ReadLayout(std::span<const std::uint8_t> frame, std::size_t transportAt,
                                      std::uint8_t protocol) noexcept {
  if (frame.size() < kEthernetHeader) return std::nullopt;
  std::size_t at = 12;
  std::uint16_t type = Load16(frame.data() + at);
  // Each 802.1Q or 802.1ad tag moves the type field 4 bytes on: with one tag the type is at 16 and
  // Network is 18.
  for (int tags = 0; tags < 2 && (type == 0x8100 || type == 0x88a8); ++tags) {
    at += 4;
    if (frame.size() < at + 2) return std::nullopt;
    type = Load16(frame.data() + at);
  }
  FrameLayout layout;
  layout.Network = at + 2;
  const std::uint8_t* ip = frame.data() + layout.Network;
  const std::size_t left = frame.size() - layout.Network;
  if (type == 0x0800) {
    if (left < 20 || ip[0] >> 4 != 4 || (ip[0] & 0x0f) < 5) return std::nullopt;
    // The header length is in 4-byte words: 5 gives 20 bytes, so an untagged frame's transport
    // starts at 34.
    layout.Transport = layout.Network + std::size_t{ip[0] & 0x0fu} * 4;
    layout.Protocol = ip[9];
  } else if (type == 0x86dd) {
    if (left < kIpv6Header || ip[0] >> 4 != 6) return std::nullopt;
    layout.Ipv6 = true;
    layout.Protocol = ip[6];
    layout.Transport = layout.Network + kIpv6Header;
    if (layout.Protocol != kProtocolTcp && layout.Protocol != kProtocolUdp) {
      // The caller's offset must lie past the fixed 40-byte header and name a protocol, or the
      // frame is refused.
      if (transportAt <= layout.Transport || protocol == 0) return std::nullopt;
      layout.Transport = transportAt;
      layout.Protocol = protocol;
    }
  } else {
    return std::nullopt;
  }
  if (layout.Protocol == kProtocolTcp) {
    if (frame.size() < layout.Transport + kMinimumTcpHeader) return std::nullopt;
    // TCP's data offset is the top nibble of byte 12, in words: 0x50 gives 20 bytes.
    const std::size_t length = static_cast<std::size_t>(frame[layout.Transport + 12] >> 4) * 4;
    if (length < kMinimumTcpHeader) return std::nullopt;
    layout.Payload = layout.Transport + length;
  } else if (layout.Protocol == kProtocolUdp) {
    layout.Payload = layout.Transport + kUdpHeader;
  } else {
    return std::nullopt;
  }
  // The payload may be empty, but every header byte must be inside the frame.
  if (frame.size() < layout.Payload) return std::nullopt;
  return layout;
}

}  // namespace driver::linux_binding
