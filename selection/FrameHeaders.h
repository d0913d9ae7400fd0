#pragma once

#include <cstddef>
#include <cstdint>

namespace selection {

inline constexpr std::uint16_t kEtherTypeIPv4 = 0x0800;
inline constexpr std::uint16_t kEtherTypeIPv6 = 0x86DD;
inline constexpr std::uint16_t kEtherTypeArp = 0x0806;
inline constexpr std::uint16_t kEtherTypeVlan = 0x8100;
inline constexpr std::uint16_t kEtherTypePppoeDiscovery = 0x8863;
inline constexpr std::uint16_t kEtherTypePppoeSession = 0x8864;
inline constexpr std::uint8_t kIpProtoIcmp = 1;
inline constexpr std::uint8_t kIpProtoTcp = 6;
inline constexpr std::uint8_t kIpProtoUdp = 17;
inline constexpr std::uint8_t kIpProtoGre = 47;
inline constexpr std::uint8_t kIpProtoEsp = 50;
inline constexpr std::uint8_t kIpProtoAh = 51;
inline constexpr std::uint8_t kIpProtoIcmpV6 = 58;

inline std::uint16_t ReadBE16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Where the headers of an Ethernet frame lie, read in place. Every "has" flag says whether the frame
// is long enough for that field: nothing here, and nothing that uses it, reads past `length`.
// Only one 802.1Q tag is looked at and IPv6 extension headers are not followed.
struct TFrameHeaders {
  bool HasEtherType = false;   // the (inner) EtherType could be read
  bool HasVlanId = false;      // the VLAN ID is known: 0 for an untagged frame
  bool HasIpProtocol = false;  // IPv4 protocol or IPv6 next header could be read
  bool HasAddresses = false;   // the IP source and destination lie within the frame
  bool HasPorts = false;       // the four port bytes of the transport header lie within the frame
  std::uint16_t EtherType = 0;
  std::uint16_t VlanId = 0;
  std::uint8_t IpProtocol = 0;
  std::size_t IpStart = 0;         // first byte after the Ethernet (and VLAN) header
  std::size_t TransportStart = 0;  // valid when HasPorts

  bool IsIPv4() const noexcept { return HasEtherType && EtherType == kEtherTypeIPv4; }
  bool IsIPv6() const noexcept { return HasEtherType && EtherType == kEtherTypeIPv6; }
};

inline TFrameHeaders ParseFrameHeaders(const std::uint8_t* frame, std::size_t length) noexcept {
  TFrameHeaders h;
  if (length < 14) return h;
  std::uint16_t etherType = ReadBE16(frame + 12);
  std::size_t ipStart = 14;
  if (etherType == kEtherTypeVlan) {
    if (length < 16) return h;
    h.HasVlanId = true;
    h.VlanId = ReadBE16(frame + 14) & 0x0FFF;
    if (length < 18) return h;
    etherType = ReadBE16(frame + 16);
    ipStart = 18;
  } else {
    h.HasVlanId = true;
  }
  h.HasEtherType = true;
  h.EtherType = etherType;
  h.IpStart = ipStart;

  std::size_t transport;
  if (etherType == kEtherTypeIPv4) {
    if (length < ipStart + 10) return h;
    h.HasIpProtocol = true;
    h.IpProtocol = frame[ipStart + 9];
    h.HasAddresses = length >= ipStart + 20;
    transport = ipStart + 4 * static_cast<std::size_t>(frame[ipStart] & 0x0F);
  } else if (etherType == kEtherTypeIPv6) {
    if (length < ipStart + 7) return h;
    h.HasIpProtocol = true;
    h.IpProtocol = frame[ipStart + 6];
    h.HasAddresses = length >= ipStart + 40;
    transport = ipStart + 40;
  } else {
    return h;
  }
  if (length >= transport + 4) {
    h.HasPorts = true;
    h.TransportStart = transport;
  }
  return h;
}

}  // namespace selection
