/*
 * Builds raw Ethernet frames byte by byte from a FrameLayout so tests can feed the frame matcher
 * known input. Build writes the two MAC addresses, any VLAN tags and the EtherType. It then writes
 * an IPv4 or IPv6 header, or a fixed-size filler body for any other EtherType, and ends with the
 * two ports and the payload. Multi-byte header fields are written in network order through Put16.
 */
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "selection/IPUtil.h"

namespace testing_frames {

// Builds Ethernet frames byte by byte for the tests, benchmarks and fuzz seeds.
struct FrameLayout {
  std::uint8_t dstMac[6] = {0x02, 0, 0, 0, 0, 0x02};
  std::uint8_t srcMac[6] = {0x02, 0, 0, 0, 0, 0x01};
  std::vector<std::uint16_t> vlanTags;  // TPIDs pushed in order, each followed by its TCI
  // The same TCI follows every tag in vlanTags.
  std::uint16_t vlanTci = 0;
  // Only 0x0800 and 0x86DD get an IP header; any other value gets the filler body.
  std::uint16_t etherType = 0x0800;
  // Parsed with the IPv4 or IPv6 parser according to etherType, so the text must match the family.
  std::string src = "10.77.0.1";  // IPv4 or IPv6 text
  std::string dst = "10.77.0.2";
  // Written as the IPv4 protocol byte, or as the IPv6 next header when no extension header is set.
  std::uint8_t protocol = 6;
  std::uint16_t srcPort = 1025;
  std::uint16_t dstPort = 80;
  std::vector<std::uint8_t> ipv6ExtensionHeader;  // inserted after the IPv6 header when not empty
  // Filler bytes after the ports and their four trailing bytes; they count in the IP length
  // fields.
  std::size_t payload = 20;
};

// Writes the high byte first, so 0x86DD becomes 0x86 then 0xDD.
inline void Put16(std::vector<std::uint8_t>& f, std::uint16_t v) {
  f.push_back(static_cast<std::uint8_t>(v >> 8));
  f.push_back(static_cast<std::uint8_t>(v));
}

// With the defaults the frame is 62 bytes: 14 of Ethernet, 20 of IPv4 header, 4 of ports, then 4 +
// 20 filler bytes. An IPv6 frame without an extension comes to 82.
inline std::vector<std::uint8_t> Build(const FrameLayout& s) {
  std::vector<std::uint8_t> f(s.dstMac, s.dstMac + 6);
  f.insert(f.end(), s.srcMac, s.srcMac + 6);
  for (std::uint16_t tpid : s.vlanTags) {
    Put16(f, tpid);
    Put16(f, s.vlanTci);
  }
  Put16(f, s.etherType);
  const bool v6 = s.etherType == 0x86DD;
  // Frames for other EtherTypes stop here, with no IP header or ports.
  if (s.etherType != 0x0800 && !v6) {
    f.resize(f.size() + 28, 0x11);  // an ARP-sized body
    return f;
  }
  if (v6) {
    selection::TIn6_addr a{}, b{};
    selection::TextToIn6Addr(s.src, a);
    selection::TextToIn6Addr(s.dst, b);
    f.insert(f.end(), {0x60, 0, 0, 0});
    // Counts the 4 port bytes, the 4 filler bytes and the payload, plus any extension header.
    Put16(f, static_cast<std::uint16_t>(s.payload + 8 + s.ipv6ExtensionHeader.size()));
    // When an extension is present, its own bytes must name the upper protocol.
    f.push_back(s.ipv6ExtensionHeader.empty() ? s.protocol : 0);  // 0 = hop-by-hop options
    f.push_back(64);
    f.insert(f.end(), a.Bytes, a.Bytes + 16);
    f.insert(f.end(), b.Bytes, b.Bytes + 16);
    f.insert(f.end(), s.ipv6ExtensionHeader.begin(), s.ipv6ExtensionHeader.end());
  } else {
    std::uint32_t a = selection::TextToIPv4(s.src), b = selection::TextToIPv4(s.dst);
    f.insert(f.end(), {0x45, 0});
    // The total length covers the 20-byte header plus 8 + payload bytes: 48 with the default
    // payload.
    Put16(f, static_cast<std::uint16_t>(20 + 8 + s.payload));
    f.insert(f.end(), {0, 0, 0, 0, 64, s.protocol, 0, 0});
    // TextToIPv4's value already holds the octets in wire order in memory, so its raw bytes are
    // copied as they lie.
    auto* pa = reinterpret_cast<const std::uint8_t*>(&a);
    auto* pb = reinterpret_cast<const std::uint8_t*>(&b);
    f.insert(f.end(), pa, pa + 4);
    f.insert(f.end(), pb, pb + 4);
  }
  Put16(f, s.srcPort);
  Put16(f, s.dstPort);
  // Four bytes after the ports, then the payload, all filled with one constant.
  f.resize(f.size() + 4 + s.payload, 0xAB);
  return f;
}

}  // namespace testing_frames
