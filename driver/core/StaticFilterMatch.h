/*
 * Tests one static filter against a frame that ParseFrame has already parsed. FilterMatches first
 * checks the filter's adapter and directions, then each layer the filter names. Each layer test
 * reads only the fields its bitmask selects and compares them with the frame's parsed pointers and
 * numbers. A layer or kind the filter leaves unnamed matches every frame. Reads past the frame are
 * prevented by the parser: transport fields are read only when it found that header whole.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "driver/core/StaticFilterFrame.h"
#include "wire/Records.h"

// Whether one static filter matches a parsed frame. Inline: the table is walked filter by filter
// for every frame the caches do not answer.
namespace driver {

namespace detail {

// Inclusive at both ends, so a start equal to the end matches that one value.
inline bool InRange(unsigned value, unsigned start, unsigned end) noexcept { return start <= value && value <= end; }

// Compares `size` bytes under the mask; a mask of all zero bytes matches any address.
inline bool SubnetMatches(const std::uint8_t* address, const std::uint8_t* base, const std::uint8_t* mask,
                          std::size_t size) noexcept {
  for (std::size_t i = 0; i < size; ++i) {
    if ((address[i] & mask[i]) != (base[i] & mask[i])) return false;
  }
  return true;
}

// Word by word from the first: a word strictly inside its start and end words decides at once,
// one equal to either bound leaves the decision to the next word.
inline bool Ipv6RangeMatches(const std::uint8_t* address, const std::uint8_t* start, const std::uint8_t* end) noexcept {
  // Example: with start 2001:0db8:: and end 2001:0dbf::, address 2001:0dba::1 passes the first
  // word, which equals both bounds, and is decided true by the second word, which lies strictly
  // inside.
  for (std::size_t at = 0; at < 16; at += 2) {
    const unsigned word = Be16(address + at);
    const unsigned low = Be16(start + at);
    const unsigned high = Be16(end + at);
    if (word < low || word > high) return false;
    if (word > low && word < high) return true;
  }
  return true;
}

// An address kind other than subnet or range places no limit on the address.
inline bool AddressMatches(std::uint32_t kind, const std::uint8_t* address, const std::uint8_t* first,
                           const std::uint8_t* second, std::size_t size) noexcept {
  switch (kind) {
    case wire::kFilterAddressSubnet:
      return SubnetMatches(address, first, second, size);
    case wire::kFilterAddressRange:
      // IPv4 bounds are compared as big-endian 32-bit numbers, so the range follows address order.
      return size == 4 ? InRange(Be32(address), Be32(first), Be32(second)) : Ipv6RangeMatches(address, first, second);
    default:
      return true;
  }
}

// `fields` selects which of source, destination and protocol are checked; with none set, any frame
// of the family passes.
template <typename Addresses>
bool AddressesMatch(const Addresses& part, std::uint32_t fields, const FilterFrame& frame, std::size_t size) noexcept {
  if ((fields & wire::kFilterNetworkSource) &&
      !AddressMatches(part.SourceKind, frame.Source, part.SourceAddress, part.SourceMask, size))
    return false;
  if ((fields & wire::kFilterNetworkDestination) &&
      !AddressMatches(part.DestinationKind, frame.Destination, part.DestinationAddress, part.DestinationMask, size))
    return false;
  // For IPv6, the protocol is the one the extension-header walk ended on, not the fixed header's
  // next-header field.
  return !(fields & wire::kFilterNetworkProtocol) || frame.Protocol == part.Protocol;
}

}  // namespace detail

// Each layer's rule alone; a filter that does not name the layer's kind matches every frame there.
inline bool DataLinkMatches(const wire::StaticFilter& filter, const FilterFrame& frame) noexcept {
  // A filter naming some other data-link kind matches every frame on this layer.
  if (filter.DataLinkKind != wire::kFilterEthernet) return true;
  const std::uint32_t fields = filter.EthernetFields;
  if ((fields & wire::kFilterEthernetSource) &&
      (frame.Length < 12 || std::memcmp(frame.Bytes + 6, filter.SourceMac, 6) != 0))
    return false;
  if ((fields & wire::kFilterEthernetDestination) &&
      (frame.Length < 6 || std::memcmp(frame.Bytes, filter.DestinationMac, 6) != 0))
    return false;
  // A frame shorter than an Ethernet header has no type, and fails a type check.
  if ((fields & wire::kFilterEthernetType) && (!frame.HasType || frame.Type != filter.EtherType)) return false;
  return true;
}

// The frame must be of the filter's IP family; a frame whose IP header was too short stays Other
// and fails.
inline bool NetworkMatches(const wire::StaticFilter& filter, const FilterFrame& frame) noexcept {
  switch (filter.NetworkKind) {
    case wire::kFilterIpv4:
      return frame.Net == FilterFrame::Network::Ipv4 &&
             detail::AddressesMatch(filter.Network.Ipv4, filter.NetworkFields, frame, 4);
    case wire::kFilterIpv6:
      return frame.Net == FilterFrame::Network::Ipv6 &&
             detail::AddressesMatch(filter.Network.Ipv6, filter.NetworkFields, frame, 16);
    default:
      return true;
  }
}

inline bool TransportMatches(const wire::StaticFilter& filter, const FilterFrame& frame) noexcept {
  using detail::Be16;
  using detail::InRange;
  const std::uint32_t fields = filter.TransportFields;
  const std::uint8_t* header = frame.TransportHeader();
  switch (filter.TransportKind) {
    case wire::kFilterTcpUdp: {
      // Ports are read only when the parser found a whole TCP or UDP header; without one,
      // TransportHeader points at no header.
      if (!frame.HasPorts()) return false;
      const wire::StaticFilterPorts& ports = filter.Transport.Ports;
      if ((fields & wire::kFilterSourcePorts) && !InRange(Be16(header), ports.SourceStart, ports.SourceEnd))
        return false;
      if ((fields & wire::kFilterDestinationPorts) &&
          !InRange(Be16(header + 2), ports.DestinationStart, ports.DestinationEnd))
        return false;
      const bool tcp = frame.Layer4 == FilterFrame::Transport::Tcp;
      // The flag byte must equal the filter's exactly, and it is checked only for TCP; a UDP frame
      // ignores a flags field.
      return !(tcp && (fields & wire::kFilterTcpFlags)) || header[13] == ports.TcpFlags;
    }
    case wire::kFilterIcmp: {
      // The ICMP kind also covers ICMPv6, since the parser marks either as Icmp.
      if (frame.Layer4 != FilterFrame::Transport::Icmp) return false;
      const wire::StaticFilterIcmp& icmp = filter.Transport.Icmp;
      if ((fields & wire::kFilterIcmpType) && !InRange(header[0], icmp.TypeStart, icmp.TypeEnd)) return false;
      return !(fields & wire::kFilterIcmpCode) || InRange(header[1], icmp.CodeStart, icmp.CodeEnd);
    }
    default:
      return true;
  }
}

// Filter adapter 0 means any adapter. `Directions` is a bitmask that must share a bit with the
// frame's direction.
inline bool FilterMatches(const wire::StaticFilter& filter, wire::AdapterHandle adapter,
                          const FilterFrame& frame) noexcept {
  if (filter.Adapter != 0 && filter.Adapter != adapter) return false;
  if ((filter.Directions & frame.Direction) == 0) return false;
  const std::uint32_t layers = filter.Layers;
  return (!(layers & wire::kFilterLayerDataLink) || DataLinkMatches(filter, frame)) &&
         (!(layers & wire::kFilterLayerNetwork) || NetworkMatches(filter, frame)) &&
         (!(layers & wire::kFilterLayerTransport) || TransportMatches(filter, frame));
}

}  // namespace driver
