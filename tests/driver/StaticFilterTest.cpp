/*
 * Tests for driver::StaticFilters that build raw Ethernet frames byte by byte, build StaticFilter
 * records through small builder functions, load them into a table and check the action and index
 * that Classify returns. Each frame is wrapped by Packet into a zeroed wire::PacketBuffer and
 * handed to the table through ClassifyPacket. Per-filter counters are read back through Read,
 * whose output Records splits into records. A platform::ManualClock is injected where time
 * matters, so that statistics resets and the aging of the flow and fragment caches can be stepped
 * in exact seconds. The last test classifies from several threads while the main thread edits the
 * table.
 */
#include "driver/core/StaticFilters.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"

namespace {

using namespace std::chrono_literals;
using driver::FilterAction;
using wire::StaticFilter;
using Bytes = std::vector<std::uint8_t>;

// Direction flags for PacketBuffer::Direction. These are separate from the filter's own Directions
// bits (kFilterOutgoing, kFilterIncoming), which the builders below set.
constexpr std::uint32_t kOut = wire::PACKET_FLAG_ON_SEND;
constexpr std::uint32_t kIn = wire::PACKET_FLAG_ON_RECEIVE;
// A nonzero handle, because a filter whose Adapter is 0 applies on every adapter. A nonzero value
// lets the tests tell "this adapter" apart from "any adapter".
constexpr wire::AdapterHandle kAdapter = 0x51;

// 2024-01-01 00:00:00 UTC; the table counts seconds from 1980-01-01.
const auto kStart = platform::Clock::Wall::time_point(std::chrono::seconds(1704067200));
// 315532800 is the length of 1970 to 1980 in seconds: 3652 days, two of them leap days, times
// 86400. The result, 1388534400, is the ResetTime that a statistics reset at kStart must stamp.
constexpr std::uint32_t kStartSince1980 = 1704067200u - 315532800u;

// --- Frames -------------------------------------------------------------------------------------

Bytes Join(std::initializer_list<Bytes> parts) {
  // Concatenates the parts in the order given, so headers can be written as a list of fields.
  Bytes joined;
  for (const Bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

// Network byte order, high byte first: 0x0800 gives {0x08, 0x00}.
Bytes Big16(std::uint16_t value) { return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}; }

template <std::size_t N>
void PutAddress(std::uint8_t (&to)[N], const char* text) {
  // inet_pton returns 1 on success. N selects the family: a 4-byte target parses IPv4 and any
  // other size parses IPv6. PutAddress returns void because gtest's fatal ASSERT_* macros may only
  // be used in functions that return void.
  ASSERT_EQ(::inet_pton(N == 4 ? AF_INET : AF_INET6, text, to), 1) << text;
}

template <std::size_t N>
Bytes Address(const char* text) {
  // Sized by N, so Address<4> and Address<16> produce the raw 4- and 16-byte forms.
  std::uint8_t bytes[N];
  PutAddress(bytes, text);
  return Bytes(bytes, bytes + N);
}

const Bytes kHostMac{0x02, 0, 0, 0, 0, 0x01};
const Bytes kPeerMac{0x02, 0, 0, 0, 0, 0x02};

// An Ethernet header is the destination MAC, then the source MAC, then the EtherType. Every built
// frame therefore goes to kPeerMac from kHostMac, which the Ethernet-filter cases depend on.
Bytes Ethernet(std::uint16_t type, const Bytes& payload) { return Join({kPeerMac, kHostMac, Big16(type), payload}); }

Bytes Ipv4(const char* source, const char* destination, std::uint8_t protocol, const Bytes& payload,
           std::uint16_t flagsOffset = 0, std::uint16_t identification = 0x4242) {
  // 0x45 is version 4 with a 5-word, 20-byte header and no options. The total length counts that
  // header plus the payload, the TTL is 64 and the checksum is left at zero. flagsOffset is the
  // raw field: 0x2000 sets More Fragments, and the low 13 bits are the offset in 8-byte units, so
  // 0x0010 means byte 128, a later fragment.
  const Bytes header =
      Join({{0x45, 0}, Big16(static_cast<std::uint16_t>(20 + payload.size())), Big16(identification),
            Big16(flagsOffset), {64, protocol, 0, 0}, Address<4>(source), Address<4>(destination)});
  return Ethernet(0x0800, Join({header, payload}));
}

Bytes Ipv6(const char* source, const char* destination, std::uint8_t nextHeader, const Bytes& payload) {
  // 0x60 is version 6 with zero traffic class and flow label. The IPv6 payload length excludes the
  // fixed 40-byte header, and the hop limit is 64.
  const Bytes header = Join({{0x60, 0, 0, 0}, Big16(static_cast<std::uint16_t>(payload.size())), {nextHeader, 64},
                             Address<16>(source), Address<16>(destination)});
  return Ethernet(0x86DD, Join({header, payload}));
}

Bytes Tcp(std::uint16_t source, std::uint16_t destination, std::uint8_t flags = 0x10) {
  Bytes header = Join({Big16(source), Big16(destination), Bytes(16, 0)});
  // Data offset 5 words, so the header is 20 bytes. The default flags byte 0x10 is ACK alone, and
  // 0x12 in the tests is SYN plus ACK.
  header[12] = 0x50;
  header[13] = flags;
  return header;
}

Bytes Udp(std::uint16_t source, std::uint16_t destination, std::size_t payload = 0) {
  // The UDP length covers the 8-byte header plus the payload. The checksum stays zero, and the
  // payload is filled with 0xAB.
  return Join({Big16(source), Big16(destination), Big16(static_cast<std::uint16_t>(8 + payload)), {0, 0},
               Bytes(payload, 0xAB)});
}

// Type and code followed by six zero bytes for the checksum and rest-of-header, 8 bytes in all.
Bytes Icmp(std::uint8_t type, std::uint8_t code) { return Join({{type, code}, Bytes(6, 0)}); }

// A Hop-by-Hop, Routing or Destination Options header of (units + 1) x 8 bytes.
Bytes Extension(std::uint8_t next, std::uint8_t units) {
  // The length byte counts 8-byte units beyond the first, so units 1 gives a 16-byte header and
  // units 0 gives 8 bytes.
  Bytes header((units + 1u) * 8u, 0);
  header[0] = next;
  header[1] = units;
  return header;
}

// offsetField is the raw second word: the offset in 8-byte units shifted left by 3, with bit 0 as
// the More flag. So 0x0001 is offset 0 with more to come, 0x0019 is offset 3 (byte 24) with more,
// and 0x0030 is offset 6 with no more. The 32-bit identification is written as two big-endian
// halves.
Bytes Fragment6(std::uint8_t next, std::uint16_t offsetField, std::uint32_t identification) {
  return Join({{next, 0}, Big16(offsetField), Big16(static_cast<std::uint16_t>(identification >> 16)),
               Big16(static_cast<std::uint16_t>(identification))});
}

// An ARP request: hardware type 1, protocol 0x0800, address sizes 6 and 4, operation 1, then 20
// zero bytes for the four addresses, 28 bytes of body.
Bytes Arp() { return Ethernet(0x0806, Join({{0, 1, 8, 0, 6, 4, 0, 1}, Bytes(20, 0)})); }

// The table's answer for a frame held in a buffer, as the frame path hands it over.
driver::Classification ClassifyPacket(driver::StaticFilters& table, wire::AdapterHandle adapter,
                                      const wire::PacketBuffer& packet) {
  return table.Classify(adapter, driver::RefOf(packet));
}

wire::PacketBuffer Packet(const Bytes& frame, std::uint32_t direction) {
  // Value-initialized, so every field not set below is zero.
  wire::PacketBuffer packet{};
  packet.Direction = direction;
  packet.Length = static_cast<std::uint32_t>(frame.size());
  packet.StaticFilterIndex = -1;
  // The frame must fit in PacketBuffer::Frame. All frames built in this file are under a hundred
  // bytes.
  std::memcpy(packet.Frame, frame.data(), frame.size());
  return packet;
}

// --- Filters ------------------------------------------------------------------------------------

StaticFilter Filter(std::uint32_t action = wire::kFilterDrop, std::uint32_t layers = 0,
                    std::uint32_t directions = wire::kFilterOutgoing | wire::kFilterIncoming) {
  // With layers 0 no layer conditions apply, so such a filter matches any frame on the selected
  // directions, even a 10-byte runt. Adapter stays 0, meaning every adapter.
  StaticFilter filter{};
  filter.Directions = directions;
  filter.Action = action;
  filter.Layers = layers;
  return filter;
}

StaticFilter ForAdapter(wire::AdapterHandle adapter) {
  StaticFilter filter = Filter();
  filter.Adapter = adapter;
  return filter;
}

// fields selects which of the network conditions are checked. With fields 0 only the kind itself
// is checked: IPv4 matches IPv4 frames and nothing else.
StaticFilter Network(std::uint32_t kind, std::uint32_t fields = 0) {
  StaticFilter filter = Filter(wire::kFilterDrop, wire::kFilterLayerNetwork);
  filter.NetworkKind = kind;
  filter.NetworkFields = fields;
  return filter;
}

// For kFilterAddressRange the two strings are the first and last address of an inclusive range.
// For kFilterAddressSubnet they are the address and its mask. Both forms are stored in the same
// Address and Mask fields.
StaticFilter Ipv4Source(std::uint32_t kind, const char* first, const char* second) {
  StaticFilter filter = Network(wire::kFilterIpv4, wire::kFilterNetworkSource);
  filter.Network.Ipv4.SourceKind = kind;
  PutAddress(filter.Network.Ipv4.SourceAddress, first);
  PutAddress(filter.Network.Ipv4.SourceMask, second);
  return filter;
}

StaticFilter Ipv4Destination(std::uint32_t kind, const char* first, const char* second) {
  StaticFilter filter = Network(wire::kFilterIpv4, wire::kFilterNetworkDestination);
  filter.Network.Ipv4.DestinationKind = kind;
  PutAddress(filter.Network.Ipv4.DestinationAddress, first);
  PutAddress(filter.Network.Ipv4.DestinationMask, second);
  return filter;
}

StaticFilter Ipv6Destination(std::uint32_t kind, const char* first, const char* second) {
  StaticFilter filter = Network(wire::kFilterIpv6, wire::kFilterNetworkDestination);
  filter.Network.Ipv6.DestinationKind = kind;
  PutAddress(filter.Network.Ipv6.DestinationAddress, first);
  PutAddress(filter.Network.Ipv6.DestinationMask, second);
  return filter;
}

// Only the two IP kinds have a protocol field; any other kind gets the protocol bit with nothing
// stored.
StaticFilter Protocol(std::uint32_t kind, std::uint8_t protocol) {
  StaticFilter filter = Network(kind, wire::kFilterNetworkProtocol);
  if (kind == wire::kFilterIpv4) filter.Network.Ipv4.Protocol = protocol;
  if (kind == wire::kFilterIpv6) filter.Network.Ipv6.Protocol = protocol;
  return filter;
}

StaticFilter Ports(std::uint32_t fields, std::uint16_t sourceStart, std::uint16_t sourceEnd,
                   std::uint16_t destinationStart, std::uint16_t destinationEnd, std::uint8_t flags = 0) {
  // Port ranges are inclusive, so 80 to 80 matches port 80 only. The flags byte applies only when
  // kFilterTcpFlags is set and is compared for equality with the TCP flags byte.
  StaticFilter filter = Filter(wire::kFilterDrop, wire::kFilterLayerTransport);
  filter.TransportKind = wire::kFilterTcpUdp;
  filter.TransportFields = fields;
  filter.Transport.Ports = {sourceStart, sourceEnd, destinationStart, destinationEnd, flags};
  return filter;
}

StaticFilter IcmpFilter(std::uint8_t typeStart, std::uint8_t typeEnd, std::uint8_t codeStart, std::uint8_t codeEnd) {
  StaticFilter filter = Filter(wire::kFilterDrop, wire::kFilterLayerTransport);
  // Both type and code are checked against inclusive ranges. The same kind also matches ICMPv6, as
  // the type-128 case shows.
  filter.TransportKind = wire::kFilterIcmp;
  filter.TransportFields = wire::kFilterIcmpType | wire::kFilterIcmpCode;
  filter.Transport.Icmp = {typeStart, typeEnd, codeStart, codeEnd, {}};
  return filter;
}

StaticFilter Ethernet(std::uint32_t fields, const Bytes& source, const Bytes& destination, std::uint16_t type) {
  // An overload of the frame builder of the same name. Both MACs are always copied, and the fields
  // bits decide which of them, and whether the EtherType, are compared.
  StaticFilter filter = Filter(wire::kFilterDrop, wire::kFilterLayerDataLink);
  filter.DataLinkKind = wire::kFilterEthernet;
  filter.EthernetFields = fields;
  std::memcpy(filter.SourceMac, source.data(), 6);
  std::memcpy(filter.DestinationMac, destination.data(), 6);
  filter.EtherType = type;
  return filter;
}

// Takes the action, directions and network part from the first filter and the transport part from
// the second, so the result needs both layers to match.
StaticFilter Both(StaticFilter network, const StaticFilter& transport) {
  network.Layers |= transport.Layers;
  network.TransportKind = transport.TransportKind;
  network.TransportFields = transport.TransportFields;
  network.Transport = transport.Transport;
  return network;
}

StaticFilter WithAction(StaticFilter filter, std::uint32_t action) {
  filter.Action = action;
  return filter;
}

// The table's records as Read gives them.
std::vector<StaticFilter> Records(driver::StaticFilters& table, bool reset = false) {
  // Read writes an 8-byte header and then one record per filter. Its first byte holds the count,
  // as the Read test shows, so the buffer is sized to fit exactly. With reset set, the counters
  // are returned and then cleared, as the reset test checks.
  Bytes output(8 + sizeof(StaticFilter) * table.Count());
  EXPECT_TRUE(table.Read(output, reset));
  std::vector<StaticFilter> records(table.Count());
  // Skips the copy for an empty table, where data() may not point at anything usable.
  if (!records.empty()) std::memcpy(records.data(), output.data() + 8, records.size() * sizeof(StaticFilter));
  return records;
}

// --- Matching -----------------------------------------------------------------------------------

struct MatchCase {
  std::string name;
  StaticFilter filter;
  Bytes frame;
  bool matches;
  std::uint32_t direction = kOut;
  wire::AdapterHandle adapter = kAdapter;
};

// 14 + 20 + 20 = 54 bytes. The cut-off cases keep 30 bytes, which ends inside the IPv4 header, or
// 46 bytes, which ends 12 bytes into the TCP header.
const Bytes kTcpFrame = Ipv4("10.1.1.1", "10.2.2.2", 6, Tcp(40000, 80));
const Bytes kIpv6TcpFrame = Ipv6("2001:db8::1", "2001:db8::2", 6, Tcp(40000, 443));

std::vector<MatchCase> MatchCases() {
  using namespace wire;
  const auto ipv4To = [](const char* destination) { return Ipv4("10.9.9.9", destination, 17, Udp(1, 2)); };
  const auto ipv4From = [](const char* source) { return Ipv4(source, "10.9.9.9", 17, Udp(1, 2)); };
  const auto ipv6To = [](const char* destination) { return Ipv6("2001:db8::9", destination, 17, Udp(1, 2)); };
  // For IPv6 the protocol is found by walking the extension headers: Hop-by-Hop (0) leads to
  // Destination Options (60), which leads to TCP (6). A Fragment header counts its own next
  // header. When the frame ends inside a header, the last next value reached is used, so the
  // truncated chain still reports 60. An IPv4 frame with a nonzero fragment offset carries no
  // ports, so port filters miss it.
  return {
      {"layers 0, IPv4 out", Filter(), kTcpFrame, true},
      {"layers 0, ARP in", Filter(), Arp(), true, kIn},
      {"layers 0, runt frame", Filter(), Bytes(10, 0), true},
      {"outgoing only, incoming frame", Filter(kFilterDrop, 0, kFilterOutgoing), kTcpFrame, false, kIn},
      {"incoming only, incoming frame", Filter(kFilterDrop, 0, kFilterIncoming), kTcpFrame, true, kIn},
      {"own adapter", ForAdapter(kAdapter), kTcpFrame, true},
      {"other adapter", ForAdapter(kAdapter + 1), kTcpFrame, false},

      {"kind IPv4, IPv4", Network(kFilterIpv4), kTcpFrame, true},
      {"kind IPv4, IPv6", Network(kFilterIpv4), kIpv6TcpFrame, false},
      {"kind IPv4, ARP", Network(kFilterIpv4), Arp(), false},
      {"kind IPv4, cut-off IPv4", Network(kFilterIpv4), Bytes(kTcpFrame.begin(), kTcpFrame.begin() + 30), false},
      {"kind IPv6, IPv6", Network(kFilterIpv6), kIpv6TcpFrame, true},
      {"kind IPv6, IPv4", Network(kFilterIpv6), kTcpFrame, false},
      {"unknown network kind imposes nothing", Network(7, kFilterNetworkSource), Arp(), true},

      {"IPv4 range, inside across octets", Ipv4Source(kFilterAddressRange, "10.0.0.250", "10.0.1.5"),
       ipv4From("10.0.1.0"), true},
      {"IPv4 range, above", Ipv4Source(kFilterAddressRange, "10.0.0.250", "10.0.1.5"), ipv4From("10.0.2.0"), false},
      {"IPv4 range, start", Ipv4Source(kFilterAddressRange, "10.0.0.250", "10.0.1.5"), ipv4From("10.0.0.250"), true},
      {"IPv4 range, end", Ipv4Source(kFilterAddressRange, "10.0.0.250", "10.0.1.5"), ipv4From("10.0.1.5"), true},
      {"IPv4 range, below", Ipv4Source(kFilterAddressRange, "10.0.0.250", "10.0.1.5"), ipv4From("10.0.0.249"), false},
      {"IPv4 subnet, inside", Ipv4Destination(kFilterAddressSubnet, "192.168.1.0", "255.255.255.0"),
       ipv4To("192.168.1.77"), true},
      {"IPv4 subnet, outside", Ipv4Destination(kFilterAddressSubnet, "192.168.1.0", "255.255.255.0"),
       ipv4To("192.168.2.77"), false},
      {"IPv4 source selected, destination ignored", Ipv4Source(kFilterAddressSubnet, "10.9.9.0", "255.255.255.0"),
       ipv4To("1.2.3.4"), true},

      {"IPv6 subnet, inside", Ipv6Destination(kFilterAddressSubnet, "2001:db8::", "ffff:ffff::"),
       ipv6To("2001:db8:1::1"), true},
      {"IPv6 subnet, outside", Ipv6Destination(kFilterAddressSubnet, "2001:db8::", "ffff:ffff::"),
       ipv6To("2001:db9::1"), false},
      {"IPv6 range, last word inside", Ipv6Destination(kFilterAddressRange, "2001:db8::10", "2001:db8::20"),
       ipv6To("2001:db8::15"), true},
      {"IPv6 range, last word above", Ipv6Destination(kFilterAddressRange, "2001:db8::10", "2001:db8::20"),
       ipv6To("2001:db8::21"), false},
      {"IPv6 range, decided by an inner word",
       Ipv6Destination(kFilterAddressRange, "2001:db8:0:1::", "2001:db8:0:3::"), ipv6To("2001:db8:0:2:ffff::1"),
       true},
      {"IPv6 range, equal start word then below",
       Ipv6Destination(kFilterAddressRange, "2001:db8:0:1::5", "2001:db8:0:3::"), ipv6To("2001:db8:0:1::4"), false},
      {"IPv6 range, the end itself", Ipv6Destination(kFilterAddressRange, "2001:db8::10", "2001:db8::20"),
       ipv6To("2001:db8::20"), true},

      {"IPv4 protocol UDP, UDP", Protocol(kFilterIpv4, 17), ipv4To("10.0.0.1"), true},
      {"IPv4 protocol UDP, TCP", Protocol(kFilterIpv4, 17), kTcpFrame, false},
      {"IPv6 protocol behind extension headers", Protocol(kFilterIpv6, 6),
       Ipv6("2001:db8::1", "2001:db8::2", 0, Join({Extension(60, 1), Extension(6, 0), Tcp(1, 2)})), true},
      {"IPv6 protocol is the fragment header's next",
       Protocol(kFilterIpv6, 17), Ipv6("2001:db8::1", "2001:db8::2", 44, Join({Fragment6(17, 0x0001, 7), Udp(1, 2)})),
       true},
      {"IPv6 walk stops short of a header", Protocol(kFilterIpv6, 60),
       Ipv6("2001:db8::1", "2001:db8::2", 0, Join({Extension(60, 0), {6, 0}})), true},

      {"destination port in range", Ports(kFilterDestinationPorts, 0, 0, 80, 80), kTcpFrame, true},
      {"destination port out of range", Ports(kFilterDestinationPorts, 0, 0, 81, 90), kTcpFrame, false},
      {"source port in range", Ports(kFilterSourcePorts, 1024, 65535, 0, 0), kTcpFrame, true},
      {"both port ranges, one misses", Ports(kFilterSourcePorts | kFilterDestinationPorts, 1024, 65535, 443, 443),
       kTcpFrame, false},
      {"UDP ports", Ports(kFilterDestinationPorts, 0, 0, 53, 53), Ipv4("10.0.0.1", "10.0.0.53", 17, Udp(5353, 53)),
       true},
      {"TCP flags equal", Ports(kFilterTcpFlags, 0, 0, 0, 0, 0x12), Ipv4("1.1.1.1", "2.2.2.2", 6, Tcp(1, 2, 0x12)),
       true},
      {"TCP flags differ", Ports(kFilterTcpFlags, 0, 0, 0, 0, 0x12), Ipv4("1.1.1.1", "2.2.2.2", 6, Tcp(1, 2, 0x10)),
       false},
      {"flags ignored for UDP", Ports(kFilterTcpFlags, 0, 0, 0, 0, 0x12), ipv4To("10.0.0.1"), true},
      {"ports over IPv6", Ports(kFilterDestinationPorts, 0, 0, 443, 443), kIpv6TcpFrame, true},
      {"TCP/UDP kind, ICMP frame", Ports(0, 0, 0, 0, 0), Ipv4("1.1.1.1", "2.2.2.2", 1, Icmp(8, 0)), false},
      {"TCP/UDP kind, cut-off TCP header", Ports(0, 0, 0, 0, 0),
       Bytes(kTcpFrame.begin(), kTcpFrame.begin() + 14 + 20 + 12), false},
      {"ports of a later IPv4 fragment are payload", Ports(kFilterDestinationPorts, 0, 0, 80, 80),
       Ipv4("10.1.1.1", "10.2.2.2", 6, Tcp(40000, 80), 0x0010), false},
      {"ports behind a first IPv6 fragment header", Ports(kFilterDestinationPorts, 0, 0, 2, 2),
       Ipv6("2001:db8::1", "2001:db8::2", 44, Join({Fragment6(17, 0x0001, 7), Udp(1, 2)})), true},

      {"ICMP echo request", IcmpFilter(8, 8, 0, 0), Ipv4("1.1.1.1", "2.2.2.2", 1, Icmp(8, 0)), true},
      {"ICMP echo reply", IcmpFilter(8, 8, 0, 0), Ipv4("1.1.1.1", "2.2.2.2", 1, Icmp(0, 0)), false},
      {"ICMP code out of range", IcmpFilter(3, 3, 0, 3), Ipv4("1.1.1.1", "2.2.2.2", 1, Icmp(3, 4)), false},
      {"ICMPv6 echo request", IcmpFilter(128, 129, 0, 0), Ipv6("2001:db8::1", "2001:db8::2", 58, Icmp(128, 0)), true},
      {"ICMP kind, TCP frame", IcmpFilter(0, 255, 0, 255), kTcpFrame, false},

      {"Ethernet source and type", Ethernet(kFilterEthernetSource | kFilterEthernetType, kHostMac, kHostMac, 0x0806),
       Arp(), true},
      {"Ethernet destination differs", Ethernet(kFilterEthernetDestination, kHostMac, kHostMac, 0), Arp(), false},
      {"Ethernet type differs", Ethernet(kFilterEthernetType, kHostMac, kHostMac, 0x0800), Arp(), false},

      {"network and transport together", Both(Protocol(kFilterIpv4, 6), Ports(kFilterDestinationPorts, 0, 0, 80, 80)),
       kTcpFrame, true},
      {"network matches, transport does not",
       Both(Protocol(kFilterIpv4, 6), Ports(kFilterDestinationPorts, 0, 0, 22, 22)), kTcpFrame, false},
  };
}

TEST(StaticFilters, MatchesEachLayerAsSelected) {
  // A fresh table per case holds a single drop filter. A match therefore gives Drop with index 0,
  // and a miss gives NoMatch with index -1.
  for (const MatchCase& c : MatchCases()) {
    driver::StaticFilters table;
    ASSERT_EQ(table.AddBack(c.filter), driver::TableChange::Done);
    const auto packet = Packet(c.frame, c.direction);
    const driver::Classification result = ClassifyPacket(table, c.adapter, packet);
    EXPECT_EQ(result.Action, c.matches ? FilterAction::Drop : FilterAction::NoMatch) << c.name;
    EXPECT_EQ(result.Index, c.matches ? 0 : -1) << c.name;
  }
}

// The filters are tried in table order and only the first match is counted. DNS frames stop at the
// port-53 pass filter, TCP frames fall through to the action-0 filter, which gives Redirect, and
// ARP reaches only the catch-all drop.
TEST(StaticFilters, FirstMatchDecidesAndCountsItsDirection) {
  driver::StaticFilters table;
  const Bytes dns = Ipv4("10.0.0.1", "10.0.0.53", 17, Udp(5353, 53));
  table.AddBack(WithAction(Ports(wire::kFilterDestinationPorts, 0, 0, 53, 53), wire::kFilterPass));
  table.AddBack(WithAction(Protocol(wire::kFilterIpv4, 6), 0));  // action 0 leaves the frame to the mode
  table.AddBack(Filter(wire::kFilterDrop));

  EXPECT_EQ(ClassifyPacket(table, kAdapter, Packet(dns, kOut)).Action, FilterAction::Pass);
  EXPECT_EQ(ClassifyPacket(table, kAdapter, Packet(dns, kIn)).Action, FilterAction::Pass);
  EXPECT_EQ(ClassifyPacket(table, kAdapter, Packet(dns, kIn)).Action, FilterAction::Pass);
  const driver::Classification tcp = ClassifyPacket(table, kAdapter, Packet(kTcpFrame, kOut));
  EXPECT_EQ(tcp.Action, FilterAction::Redirect);
  EXPECT_EQ(tcp.Index, 1);
  const driver::Classification arp = ClassifyPacket(table, kAdapter, Packet(Arp(), kIn));
  EXPECT_EQ(arp.Action, FilterAction::Drop);
  EXPECT_EQ(arp.Index, 2);

  // Counters are kept per direction, and bytes are whole frame lengths. One outgoing and two
  // incoming DNS frames give 1 packet and 2 × dns.size() incoming bytes on filter 0.
  const auto records = Records(table);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].OutgoingPackets, 1u);
  EXPECT_EQ(records[0].OutgoingBytes, dns.size());
  EXPECT_EQ(records[0].IncomingPackets, 2u);
  EXPECT_EQ(records[0].IncomingBytes, 2 * dns.size());
  EXPECT_EQ(records[1].OutgoingPackets, 1u);
  EXPECT_EQ(records[1].IncomingPackets, 0u);
  EXPECT_EQ(records[2].IncomingPackets, 1u);
  EXPECT_EQ(records[2].IncomingBytes, Arp().size());
}

TEST(StaticFilters, EmptyTableAndUnknownAdapterMatchNothingNamed) {
  driver::StaticFilters table;
  EXPECT_EQ(ClassifyPacket(table, kAdapter, Packet(kTcpFrame, kOut)).Action, FilterAction::NoMatch);
  // A filter naming one adapter does not apply on another; one naming none applies on all.
  table.AddBack(ForAdapter(kAdapter));
  // The filter naming kAdapter is the only filter, so a frame on kAdapter + 1 matches nothing.
  EXPECT_EQ(ClassifyPacket(table, kAdapter + 1, Packet(kTcpFrame, kOut)).Action, FilterAction::NoMatch);
  table.AddBack(ForAdapter(0));
  // The adapter-0 filter at index 1 catches the frame on the other adapter. On kAdapter the
  // earlier, more specific filter still wins.
  EXPECT_EQ(ClassifyPacket(table, kAdapter + 1, Packet(kTcpFrame, kOut)).Index, 1);
  EXPECT_EQ(ClassifyPacket(table, kAdapter, Packet(kTcpFrame, kOut)).Index, 0);
}

// --- Table operations ---------------------------------------------------------------------------

// Filters told apart by their adapter field.
StaticFilter Named(wire::AdapterHandle name) { return ForAdapter(name); }

// The Adapter fields of the records in table order, used as the table's visible order.
std::vector<wire::AdapterHandle> Names(driver::StaticFilters& table) {
  std::vector<wire::AdapterHandle> names;
  for (const StaticFilter& record : Records(table)) names.push_back(record.Adapter);
  return names;
}

TEST(StaticFilters, TableOperationsKeepTheOrderAndRefuseBadPositions) {
  using NameList = std::vector<wire::AdapterHandle>;
  driver::StaticFilters table;
  EXPECT_EQ(table.AddBack(Named(2)), driver::TableChange::Done);
  EXPECT_EQ(table.AddFront(Named(1)), driver::TableChange::Done);
  EXPECT_EQ(table.AddBack(Named(4)), driver::TableChange::Done);
  EXPECT_EQ(Names(table), (NameList{1, 2, 4}));

  // Insert accepts positions 0 through Count. Position Count appends, so 5 into five entries goes
  // last. Position 7 with six entries is OutOfRange and leaves the table as it was.
  const struct {
    std::uint32_t position;
    wire::AdapterHandle name;
    driver::TableChange expected;
    NameList after;
  } inserts[] = {
      {2, 3, driver::TableChange::Done, {1, 2, 3, 4}},
      {0, 0, driver::TableChange::Done, {0, 1, 2, 3, 4}},
      {5, 5, driver::TableChange::Done, {0, 1, 2, 3, 4, 5}},
      {7, 9, driver::TableChange::OutOfRange, {0, 1, 2, 3, 4, 5}},
  };
  for (const auto& insert : inserts) {
    EXPECT_EQ(table.Insert(insert.position, Named(insert.name)), insert.expected) << insert.position;
    EXPECT_EQ(Names(table), insert.after) << insert.position;
  }

  // Six entries occupy indices 0 to 5, so 6 is out of range. Removing index 3 removes the filter
  // named 3.
  EXPECT_EQ(table.Remove(6), driver::TableChange::OutOfRange);
  EXPECT_EQ(table.Remove(3), driver::TableChange::Done);
  EXPECT_EQ(Names(table), (NameList{0, 1, 2, 4, 5}));

  StaticFilter pair[2] = {Named(8), Named(9)};
  pair[1].IncomingPackets = 77;
  pair[1].ResetTime = 1234;
  // Set replaces the whole table with records taken from a raw byte span, here two records. The
  // comparison below shows counters and ResetTime are stored exactly as given.
  EXPECT_EQ(table.Set({reinterpret_cast<const std::uint8_t*>(pair), sizeof pair}), driver::TableChange::Done);
  const auto records = Records(table);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(std::memcmp(&records[1], &pair[1], sizeof(StaticFilter)), 0) << "counters and time kept as given";
}

TEST(StaticFilters, RemovingTheOnlyFilterLeavesEveryFrameToTheMode) {
  driver::StaticFilters table;
  table.AddBack(Filter(wire::kFilterDrop));
  EXPECT_EQ(ClassifyPacket(table, kAdapter, Packet(kTcpFrame, kOut)).Action, FilterAction::Drop);
  EXPECT_EQ(table.Remove(0), driver::TableChange::Done);
  EXPECT_EQ(table.Count(), 0u);
  // With the table empty, IPv4, IPv6 and ARP frames all come back NoMatch.
  for (const Bytes& frame : {kTcpFrame, kIpv6TcpFrame, Arp()}) {
    EXPECT_EQ(ClassifyPacket(table, kAdapter, Packet(frame, kIn)).Action, FilterAction::NoMatch);
  }
}

TEST(StaticFilters, ReadingNeedsRoomForTheWholeTable) {
  driver::StaticFilters table;
  Bytes four(4, 0xEE);
  // An empty table needs only 4 bytes, and Read zeroes them. Three bytes are refused.
  ASSERT_TRUE(table.Read(four, false));
  EXPECT_EQ(four, Bytes(4, 0));
  Bytes three(3, 0xEE);
  EXPECT_FALSE(table.Read(three, false));

  table.AddBack(Filter());
  table.AddBack(Filter());
  // With two filters Read needs 8 + 2 records. One byte short is refused before anything is
  // written, which the 0xEE fill shows.
  Bytes short_(8 + 2 * sizeof(StaticFilter) - 1, 0xEE);
  EXPECT_FALSE(table.Read(short_, false));
  EXPECT_EQ(short_, Bytes(short_.size(), 0xEE)) << "nothing written";
  Bytes exact(8 + 2 * sizeof(StaticFilter), 0xEE);
  ASSERT_TRUE(table.Read(exact, false));
  // The count, 2, sits in the first byte and the next seven bytes are zero.
  EXPECT_EQ(exact[0], 2);
  EXPECT_EQ(Bytes(exact.begin() + 1, exact.begin() + 8), Bytes(7, 0));
}

TEST(StaticFilters, ResettingStatisticsReturnsThemOnceAndStampsTheTime) {
  platform::ManualClock clock(kStart);
  driver::StaticFilters table(clock);
  StaticFilter filter = Filter(wire::kFilterPass);
  // A ResetTime given with the filter is kept until the first reset.
  filter.ResetTime = 99;
  table.AddBack(filter);
  ClassifyPacket(table, kAdapter, Packet(kTcpFrame, kOut));
  ClassifyPacket(table, kAdapter, Packet(kTcpFrame, kIn));

  // The resetting read returns the values from before the reset: the original ResetTime 99 and one
  // frame in each direction.
  const auto before = Records(table, true);
  EXPECT_EQ(before[0].ResetTime, 99u);
  EXPECT_EQ(before[0].OutgoingPackets, 1u);
  EXPECT_EQ(before[0].IncomingBytes, kTcpFrame.size());

  // The clock moves after the reset, yet ResetTime equals kStart. It is stamped when the reset
  // happens, not when it is read, and counting resumes from zero afterwards.
  clock.Advance(5s);
  const auto after = Records(table);
  EXPECT_EQ(after[0].ResetTime, kStartSince1980);
  EXPECT_EQ(after[0].OutgoingPackets + after[0].OutgoingBytes + after[0].IncomingPackets + after[0].IncomingBytes, 0u);
  ClassifyPacket(table, kAdapter, Packet(kTcpFrame, kIn));
  EXPECT_EQ(Records(table)[0].IncomingPackets, 1u);
}

// --- Flow cache ---------------------------------------------------------------------------------

const Bytes kFlowOut = Ipv4("10.0.0.1", "10.0.0.2", 6, Tcp(40000, 80));
const Bytes kFlowIn = Ipv4("10.0.0.2", "10.0.0.1", 6, Tcp(80, 40000));  // the same connection's replies
const Bytes kOtherFlow = Ipv4("10.0.0.1", "10.0.0.2", 6, Tcp(40001, 80));

// Packets counted on one filter, both directions together.
std::uint64_t Matched(driver::StaticFilters& table, std::size_t index) {
  const auto records = Records(table);
  return records[index].OutgoingPackets + records[index].IncomingPackets;
}

// With the flow cache on, only the first frame of a connection is matched and counted. The reply
// and the repeated frame are hits that return the cached action and index uncounted, so filter 0
// counts 1.
TEST(StaticFilters, FlowCacheMatchesAConnectionOnceUntilTheTableChanges) {
  platform::ManualClock clock(kStart);
  driver::StaticFilters table(clock);
  table.AddBack(Filter(wire::kFilterPass));
  table.EnableFlowCache(true);

  const struct {
    const Bytes& frame;
    std::uint32_t direction;
  } frames[] = {{kFlowOut, kOut}, {kFlowIn, kIn}, {kFlowOut, kOut}};
  for (const auto& [frame, direction] : frames) {
    const driver::Classification result = ClassifyPacket(table, kAdapter, Packet(frame, direction));
    EXPECT_EQ(result.Action, FilterAction::Pass);
    EXPECT_EQ(result.Index, 0) << "a hit gives the index it was cached with";
  }
  EXPECT_EQ(Matched(table, 0), 1u) << "both directions hit the connection's one entry";

  // The new filter is seen by the very next frame of the cached connection.
  table.AddFront(Ports(wire::kFilterDestinationPorts, 0, 0, 80, 80));
  // Changing the table invalidates cached verdicts. The new drop filter at index 0 decides the
  // next frame and counts it once.
  const driver::Classification dropped = ClassifyPacket(table, kAdapter, Packet(kFlowOut, kOut));
  EXPECT_EQ(dropped.Action, FilterAction::Drop);
  EXPECT_EQ(dropped.Index, 0);

  // Switched off, the cache is bypassed and every frame is matched.
  table.EnableFlowCache(false);
  // These two frames bypass the cache and are counted, adding to the drop counted above: 1 + 2 =
  // 3.
  ClassifyPacket(table, kAdapter, Packet(kFlowOut, kOut));
  ClassifyPacket(table, kAdapter, Packet(kFlowOut, kOut));
  EXPECT_EQ(Matched(table, 0), 3u);
}

TEST(StaticFilters, FlowEntriesUnusedForFifteenSecondsAreSweptOnAMiss) {
  platform::ManualClock clock(kStart);
  driver::StaticFilters table(clock);
  table.AddBack(Filter(wire::kFilterPass));
  table.EnableFlowCache(true);

  // Counts 1 at 0 s and caches kFlowOut.
  ClassifyPacket(table, kAdapter, Packet(kFlowOut, kOut));
  clock.Advance(15s);
  ClassifyPacket(table, kAdapter, Packet(kFlowOut, kOut));  // a hit at 15 s renews the entry
  clock.Advance(15s);
  // An entry exactly 15 s old survives the sweep, so the later kFlowOut frame hits. kOtherFlow is
  // counted as a miss, which makes 2.
  ClassifyPacket(table, kAdapter, Packet(kOtherFlow, kOut));  // a miss sweeps; the entry is 15 s old and stays
  ClassifyPacket(table, kAdapter, Packet(kFlowOut, kOut));
  EXPECT_EQ(Matched(table, 0), 2u);

  // A hit does not look at the age; the sweep of the next miss removes both stale entries.
  clock.Advance(16s);
  // The time is now 46 s. kOtherFlow, cached at 30 s, still hits, uncounted.
  ClassifyPacket(table, kAdapter, Packet(kOtherFlow, kOut));
  EXPECT_EQ(Matched(table, 0), 2u);
  // This new flow misses and is counted (3), and its sweep removes kFlowOut, last used at 15 s.
  // kFlowOut is then matched and counted again (4) and cached once more, so the last frame hits.
  ClassifyPacket(table, kAdapter, Packet(Ipv4("10.0.0.3", "10.0.0.2", 17, Udp(1, 2)), kOut));
  ClassifyPacket(table, kAdapter, Packet(kFlowOut, kOut));
  ClassifyPacket(table, kAdapter, Packet(kFlowOut, kOut));
  EXPECT_EQ(Matched(table, 0), 4u);
}

TEST(StaticFilters, AFullFlowCacheStillClassifies) {
  // Room for one flow entry only. When the cache is full, frames are still classified in full
  // instead of being refused.
  driver::StaticFilters table(platform::Clock::System(), {.FlowEntries = 1, .FragmentEntries = 1});
  table.AddBack(Filter(wire::kFilterDrop));
  table.EnableFlowCache(true);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(ClassifyPacket(table, kAdapter, Packet(kFlowOut, kOut)).Action, FilterAction::Drop);
    EXPECT_EQ(ClassifyPacket(table, kAdapter, Packet(kOtherFlow, kOut)).Action, FilterAction::Drop);
  }
  // The first flow takes the single slot and is counted once. The second can never be cached, so
  // its three frames are counted each time.
  EXPECT_EQ(Matched(table, 0), 1u + 3u) << "the first flow cached, the second matched every time";
}

// --- Fragment cache -----------------------------------------------------------------------------

struct Datagram {
  std::string name;
  std::vector<Bytes> fragments;  // first, middle, last
  Bytes afterLast;               // same datagram key, arriving after the last fragment
};

// The IPv4 offset fields 0x2000, 0x2003 and 0x0006 give byte offsets 0, 24 and 48 with More
// Fragments on the first two. 24 bytes is the first fragment's 8-byte UDP header plus 16 bytes of
// payload. The IPv6 values 0x0001, 0x0019 and 0x0030 place the same offsets, and each trailing
// frame sits at offset 72 (0x0009 for IPv4, 0x0048 for IPv6).
std::vector<Datagram> Datagrams() {
  const char* a = "10.0.0.1";
  const char* b = "10.0.0.2";
  const char* a6 = "2001:db8::1";
  const char* b6 = "2001:db8::2";
  return {
      {"IPv4",
       {Ipv4(a, b, 17, Udp(4000, 5000, 16), 0x2000), Ipv4(a, b, 17, Bytes(24, 1), 0x2003),
        Ipv4(a, b, 17, Bytes(24, 2), 0x0006)},
       Ipv4(a, b, 17, Bytes(24, 3), 0x0009)},
      {"IPv6",
       {Ipv6(a6, b6, 44, Join({Fragment6(17, 0x0001, 0xABCD0001), Udp(4000, 5000, 16)})),
        Ipv6(a6, b6, 44, Join({Fragment6(17, 0x0019, 0xABCD0001), Bytes(24, 1)})),
        Ipv6(a6, b6, 44, Join({Fragment6(17, 0x0030, 0xABCD0001), Bytes(24, 2)}))},
       Ipv6(a6, b6, 44, Join({Fragment6(17, 0x0048, 0xABCD0001), Bytes(24, 3)}))},
  };
}

TEST(StaticFilters, LaterFragmentsTakeTheFirstFragmentsVerdictUncounted) {
  for (const Datagram& datagram : Datagrams()) {
    for (const bool flowCache : {false, true}) {
      SCOPED_TRACE(datagram.name + (flowCache ? " with the flow cache" : ""));
      platform::ManualClock clock(kStart);
      driver::StaticFilters table(clock);
      // An incoming-only pass filter that outgoing fragments must skip, so filter 1 decides every
      // fragment.
      table.AddBack(Filter(wire::kFilterPass, 0, wire::kFilterIncoming));
      table.AddBack(Ports(wire::kFilterDestinationPorts, 0, 0, 5000, 5000));
      table.EnableFragmentCache(true);
      table.EnableFlowCache(flowCache);

      // Only the first fragment carries the UDP header with port 5000. The later ones receive its
      // Drop verdict and index 1 from the fragment cache, so filter 1 counts just 1.
      for (const Bytes& fragment : datagram.fragments) {
        const driver::Classification result = ClassifyPacket(table, kAdapter, Packet(fragment, kOut));
        EXPECT_EQ(result.Action, FilterAction::Drop);
        EXPECT_EQ(result.Index, 1);
      }
      EXPECT_EQ(Matched(table, 1), 1u);
      // The last fragment has no More flag and ends the entry. The following frame has no ports
      // and no entry, so it matches nothing, with or without the flow cache.
      EXPECT_EQ(ClassifyPacket(table, kAdapter, Packet(datagram.afterLast, kOut)).Action, FilterAction::NoMatch)
          << "the last fragment ended the datagram";
    }
  }
}

TEST(StaticFilters, WithoutTheFragmentCacheLaterFragmentsCarryNoPorts) {
  for (const Datagram& datagram : Datagrams()) {
    driver::StaticFilters table;
    table.AddBack(Ports(wire::kFilterDestinationPorts, 0, 0, 5000, 5000));
    // The first fragment has the UDP header and is dropped. The middle one has only payload, so
    // the port filter cannot see port 5000.
    EXPECT_EQ(ClassifyPacket(table, kAdapter, Packet(datagram.fragments[0], kOut)).Action, FilterAction::Drop);
    EXPECT_EQ(ClassifyPacket(table, kAdapter, Packet(datagram.fragments[1], kOut)).Action, FilterAction::NoMatch)
        << datagram.name;
  }
}

TEST(StaticFilters, FragmentEntriesLiveFifteenSeconds) {
  const Datagram datagram = Datagrams()[0];
  platform::ManualClock clock(kStart);
  driver::StaticFilters table(clock);
  table.AddBack(Ports(wire::kFilterDestinationPorts, 0, 0, 5000, 5000));
  table.EnableFragmentCache(true);

  // The fragment entry is created at 0 s.
  ClassifyPacket(table, kAdapter, Packet(datagram.fragments[0], kOut));
  clock.Advance(15s);
  // At exactly 15 s the entry still applies. The lookup does not extend it, because one second
  // later it has expired.
  EXPECT_EQ(ClassifyPacket(table, kAdapter, Packet(datagram.fragments[1], kOut)).Action, FilterAction::Drop);
  clock.Advance(1s);
  EXPECT_EQ(ClassifyPacket(table, kAdapter, Packet(datagram.fragments[1], kOut)).Action, FilterAction::NoMatch);
}

// --- Reset and threads --------------------------------------------------------------------------

TEST(StaticFilters, ResetEmptiesTheTableAndSwitchesBothCachesOff) {
  const Datagram datagram = Datagrams()[0];
  driver::StaticFilters table;
  table.AddBack(Ports(wire::kFilterDestinationPorts, 0, 0, 5000, 5000));
  table.EnableFlowCache(true);
  table.EnableFragmentCache(true);
  ClassifyPacket(table, kAdapter, Packet(datagram.fragments[0], kOut));

  // Reset empties the table, clears the cache entries and turns both caches off.
  table.Reset();
  EXPECT_EQ(table.Count(), 0u);
  EXPECT_EQ(ClassifyPacket(table, kAdapter, Packet(kFlowOut, kOut)).Action, FilterAction::NoMatch);

  // A transport layer with kind 0 sets no condition, so this filter counts every frame it sees.
  table.AddBack(Filter(wire::kFilterDrop, wire::kFilterLayerTransport));  // kind 0: any frame
  ClassifyPacket(table, kAdapter, Packet(kFlowOut, kOut));
  ClassifyPacket(table, kAdapter, Packet(kFlowOut, kOut));
  EXPECT_EQ(Matched(table, 0), 2u) << "the flow cache is off";
  table.EnableFragmentCache(true);
  // Had the pre-reset fragment entry survived, this fragment would have taken its cached verdict
  // uncounted and the count would stay at 2.
  ClassifyPacket(table, kAdapter, Packet(datagram.fragments[1], kOut));
  EXPECT_EQ(Matched(table, 0), 3u) << "the fragment entry went with the reset";
}

TEST(StaticFilters, ConcurrentClassificationCountsEveryMatchWhileTheTableChanges) {
  driver::StaticFilters table;
  table.AddBack(Filter(wire::kFilterPass));
  // Each thread sends its own source port, so every thread is a separate connection. 4 × 3000
  // frames are expected to pass.
  constexpr int kThreads = 4;
  constexpr int kFrames = 3000;
  std::atomic<std::uint64_t> passed{0};
  std::atomic<std::uint64_t> unmatched{0};
  // Counts down as threads finish, so the main thread stops editing the table once all have
  // finished.
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto packet = Packet(Ipv4("10.0.0.1", "10.0.0.2", 6, Tcp(static_cast<std::uint16_t>(1000 + t), 80)), kOut);
      for (int i = 0; i < kFrames; ++i) {
        const FilterAction action = ClassifyPacket(table, kAdapter, packet).Action;
        // Any other action, such as the Drop of the temporary filter, is counted in neither total.
        // The equality check below therefore requires every frame to pass.
        if (action == FilterAction::Pass) ++passed;
        if (action == FilterAction::NoMatch) ++unmatched;
      }
      --running;
    });
  }
  // Each pair of calls inserts, then removes, an incoming-only drop filter at the front, shifting
  // the pass filter between index 0 and 1. Outgoing frames never match the temporary filter, so
  // every frame must still find the pass filter and must never see a half-changed table. The loop
  // stops after 100000 changes at most.
  for (int changes = 0; running.load() > 0 && changes < 100000; ++changes) {
    table.AddFront(Filter(wire::kFilterDrop, 0, wire::kFilterIncoming));
    table.Remove(0);
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(unmatched.load(), 0u);
  EXPECT_EQ(passed.load(), std::uint64_t{kThreads} * kFrames);
  // Each pass ends with Remove, so the pass filter is the last and only record. Its outgoing
  // counter must equal the number of Pass results.
  EXPECT_EQ(Records(table).back().OutgoingPackets, passed.load());
}

}  // namespace
