#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "wire/Records.h"

// A frame as static filter matching reads it. The parser is inline: it runs once for every frame
// that reaches a non-empty table, on the frame path's own thread.
namespace driver {

// What matching reads of a frame. Pointers point into the packet's frame bytes.
struct FilterFrame {
  enum class Network : std::uint8_t { Other, Ipv4, Ipv6 };
  enum class Transport : std::uint8_t { None, Tcp, Udp, Icmp };
  enum class Part : std::uint8_t { Whole, First, Middle, Last };

  const std::uint8_t* Bytes = nullptr;
  std::size_t Length = 0;
  std::uint32_t Direction = 0;
  bool HasType = false;
  std::uint16_t Type = 0;
  Network Net = Network::Other;
  const std::uint8_t* Source = nullptr;  // 4 or 16 bytes
  const std::uint8_t* Destination = nullptr;
  std::uint8_t Protocol = 0;    // IPv4's, or the one the IPv6 walk ends on
  std::uint8_t NextHeader = 0;  // the IPv6 header's own
  Transport Layer4 = Transport::None;
  std::size_t TransportAt = 0;
  Part Fragment = Part::Whole;
  std::uint32_t Identification = 0;

  bool HasPorts() const noexcept { return Layer4 == Transport::Tcp || Layer4 == Transport::Udp; }
  const std::uint8_t* TransportHeader() const noexcept { return Bytes + TransportAt; }
};

// Reads no byte beyond the packet's length (itself cut to kMaxFrameSize). A frame too short for a
// header it announces is read as far as its headers are whole.
inline FilterFrame ParseFrame(std::uint32_t direction, std::span<const std::uint8_t> bytes) noexcept;

namespace detail {

inline std::uint16_t Be16(const std::uint8_t* bytes) noexcept {
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}
inline std::uint32_t Be32(const std::uint8_t* bytes) noexcept {
  return std::uint32_t{Be16(bytes)} << 16 | Be16(bytes + 2);
}

inline constexpr std::size_t kEthernetHeader = 14;
inline constexpr std::size_t kIpv4Header = 20;
inline constexpr std::size_t kIpv6Header = 40;
inline constexpr std::size_t kIpv6FragmentHeader = 8;
inline constexpr std::uint16_t kTypeIpv4 = 0x0800;
inline constexpr std::uint16_t kTypeIpv6 = 0x86DD;
inline constexpr std::uint8_t kProtocolIcmp = 1;
inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;
inline constexpr std::uint8_t kProtocolIcmpv6 = 58;
inline constexpr std::uint8_t kHopByHop = 0;
inline constexpr std::uint8_t kRouting = 43;
inline constexpr std::uint8_t kFragment = 44;
inline constexpr std::uint8_t kDestinationOptions = 60;

// Only a header that is there whole counts: a cut-off one is no header.
inline void FindTransport(FilterFrame& frame, std::size_t at, std::uint8_t protocol, std::uint8_t icmp) noexcept {
  if (at > frame.Length) return;
  const std::size_t room = frame.Length - at;
  if (protocol == kProtocolTcp && room >= 20) {
    frame.Layer4 = FilterFrame::Transport::Tcp;
  } else if (protocol == kProtocolUdp && room >= 8) {
    frame.Layer4 = FilterFrame::Transport::Udp;
  } else if (protocol == icmp && room >= 4) {
    frame.Layer4 = FilterFrame::Transport::Icmp;
  } else {
    return;
  }
  frame.TransportAt = at;
}

inline void ParseIpv4(FilterFrame& frame) noexcept {
  if (frame.Length < kEthernetHeader + kIpv4Header) return;
  const std::uint8_t* header = frame.Bytes + kEthernetHeader;
  frame.Net = FilterFrame::Network::Ipv4;
  frame.Source = header + 12;
  frame.Destination = header + 16;
  frame.Protocol = header[9];
  frame.Identification = Be16(header + 4);
  const std::uint16_t flagsOffset = Be16(header + 6);
  const bool more = (flagsOffset & 0x2000) != 0;
  const bool first = (flagsOffset & 0x1FFF) == 0;
  frame.Fragment = first ? (more ? FilterFrame::Part::First : FilterFrame::Part::Whole)
                         : (more ? FilterFrame::Part::Middle : FilterFrame::Part::Last);
  // A later fragment carries payload where the transport header would be, never ports.
  const std::size_t headerLength = (header[0] & 0x0Fu) * 4u;
  if (first && headerLength >= kIpv4Header) {
    FindTransport(frame, kEthernetHeader + headerLength, frame.Protocol, kProtocolIcmp);
  }
}

inline void ParseIpv6(FilterFrame& frame) noexcept {
  if (frame.Length < kEthernetHeader + kIpv6Header) return;
  const std::uint8_t* header = frame.Bytes + kEthernetHeader;
  frame.Net = FilterFrame::Network::Ipv6;
  frame.Source = header + 8;
  frame.Destination = header + 24;
  frame.NextHeader = header[6];

  std::uint8_t next = frame.NextHeader;
  std::size_t at = kEthernetHeader + kIpv6Header;
  // Every extension header moves the walk at least 8 bytes on, so it ends within the frame.
  while (at <= frame.Length && frame.Length - at >= 4) {
    const std::uint8_t* extension = frame.Bytes + at;
    if (next == kHopByHop || next == kRouting || next == kDestinationOptions) {
      next = extension[0];
      at += (extension[1] + 1u) * 8u;
      continue;
    }
    if (next == kFragment) {
      if (frame.Length - at < kIpv6FragmentHeader) break;
      const std::uint16_t offsetField = Be16(extension + 2);
      const bool first = (offsetField & 0xFFF8) == 0;
      frame.Fragment = first ? FilterFrame::Part::First
                             : ((offsetField & 0x0001) != 0 ? FilterFrame::Part::Middle : FilterFrame::Part::Last);
      frame.Identification = Be32(extension + 4);
      frame.Protocol = extension[0];
      if (first) FindTransport(frame, at + kIpv6FragmentHeader, frame.Protocol, kProtocolIcmpv6);
      return;
    }
    frame.Protocol = next;
    FindTransport(frame, at, next, kProtocolIcmpv6);
    return;
  }
  frame.Protocol = next;
}

}  // namespace detail

inline FilterFrame ParseFrame(std::uint32_t direction, std::span<const std::uint8_t> bytes) noexcept {
  FilterFrame frame;
  frame.Bytes = bytes.data();
  frame.Length = std::min<std::size_t>(bytes.size(), wire::kMaxFrameSize);
  frame.Direction = direction;
  if (frame.Length < detail::kEthernetHeader) return frame;
  frame.HasType = true;
  frame.Type = detail::Be16(frame.Bytes + 12);
  if (frame.Type == detail::kTypeIpv4) detail::ParseIpv4(frame);
  if (frame.Type == detail::kTypeIpv6) detail::ParseIpv6(frame);
  return frame;
}

}  // namespace driver
