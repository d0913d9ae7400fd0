/*
 * Decides whether a captured Ethernet frame matches the traffic filter, and keeps the computer's
 * own addresses behind a lock. MatchFrame parses the headers once, then checks the VLAN, then the
 * protocol code through Qualifies. It then reads the IP addresses and, for TCP/UDP codes, the
 * ports into two TFrameSide views. EndpointHolds tests each endpoint's address criterion, and
 * PortHolds its port criterion, against one side. When bothDirections is set, the source and
 * destination criteria are also tried swapped. TLocalAddresses runs Refresh, Assign and Contains
 * under one lock, which IsLocal enters from inside a match.
 */
#include "selection/TrafficFilter.h"

#include <algorithm>

#include "selection/FrameHeaders.h"

namespace selection {

// These range checks rely on the enum order: each family's codes are contiguous, e.g. fpIPv4Gre
// (5) lies in fpIPv4Tcp..fpIPv4Any (1..7).
bool IsIPv4Protocol(std::uint8_t code) noexcept { return code >= fpIPv4Tcp && code <= fpIPv4Any; }
bool IsIPv6Protocol(std::uint8_t code) noexcept { return code >= fpIPv6Tcp && code <= fpIPv6Any; }
bool IsPortProtocol(std::uint8_t code) noexcept {
  // TCP, UDP and TCP/UDP are the first three codes of each family block.
  return (code >= fpIPv4Tcp && code <= fpIPv4TcpUdp) || (code >= fpIPv6Tcp && code <= fpIPv6TcpUdp);
}

// The fresh list is gathered before the lock is taken, so Contains callers wait only for the move,
// not for the interface enumeration.
void TLocalAddresses::Refresh() {
  TIPAddrList fresh;
  fresh.GetLocal(true, true);
  platform::ScopedLock guard(lock_);
  list_ = std::move(fresh);
}

void TLocalAddresses::Assign(const TIPAddrList& addresses) {
  platform::ScopedLock guard(lock_);
  list_ = addresses;
}

bool TLocalAddresses::Contains(const TIPAddr& addr) const {
  platform::ScopedLock guard(lock_);
  return list_.Contains(addr);
}

// A broadcast address counts as local whatever the list holds.
bool IsLocal(const TIPAddr& addr, const TLocalAddresses& local) {
  return addr.IsBroadcast() || local.Contains(addr);
}

void ResetFilter(TTrafficFilter& filter) {
  filter.Scope = fsEverything;
  filter.Protocol = fpAny;
  filter.VlanId = 0;
  for (TFilterEndpoint* e : {&filter.Source, &filter.Destination}) {
    e->Address1.Clear();
    e->Address2.Clear();
    e->AddressKind = akAnyIP;
    e->Mac = THWAddr{};
    e->GroupId = -1;
    e->Ports.clear();
    e->PortKind = pkAny;
  }
}

namespace {

// Whether a frame qualifies for a non-zero protocol code.
bool Qualifies(std::uint8_t code, const TFrameHeaders& h) {
  // A frame without an EtherType qualifies for no code.
  if (!h.HasEtherType) return false;
  if (IsIPv4Protocol(code) || IsIPv6Protocol(code)) {
    const bool v4 = IsIPv4Protocol(code);
    if (v4 ? !h.IsIPv4() : !h.IsIPv6()) return false;
    if (code == fpIPv4Any || code == fpIPv6Any) return true;
    if (!h.HasIpProtocol) return false;
    const std::uint8_t p = h.IpProtocol;
    // IPv6 codes are mapped onto their IPv4 twins by the block offset, so one switch serves both
    // families: fpIPv6Gre (12) minus 7 gives fpIPv4Gre (5).
    switch (v4 ? code : code - (fpIPv6Tcp - fpIPv4Tcp)) {
      case fpIPv4Tcp: return p == kIpProtoTcp;
      case fpIPv4Udp: return p == kIpProtoUdp;
      case fpIPv4TcpUdp: return p == kIpProtoTcp || p == kIpProtoUdp;
      case fpIPv4AhEsp: return p == kIpProtoAh || p == kIpProtoEsp;
      case fpIPv4Gre: return p == kIpProtoGre;
      // ICMPv6 counts only under an IPv6 code.
      case fpIPv4Icmp: return p == kIpProtoIcmp || (!v4 && p == kIpProtoIcmpV6);
      default: return false;
    }
  }
  if (code == fpPppoe) return h.EtherType == kEtherTypePppoeDiscovery || h.EtherType == kEtherTypePppoeSession;
  if (code == fpArp) return h.EtherType == kEtherTypeArp;
  return false;  // codes a hand-edited profile may carry beyond the table qualify no frame
}

// A single-port criterion with other than one port, or a range with other than two, never holds:
// a malformed criterion should select nothing rather than guess which ports were meant.
bool PortHolds(const TFilterEndpoint& e, int port) {
  switch (e.PortKind) {
    case pkAny: return true;
    // A port of -1 means the frame carried none, so only pkAny holds for it.
    case pkSingle: return port >= 0 && e.Ports.size() == 1 && e.Ports[0] == port;
    case pkRange: return port >= 0 && e.Ports.size() == 2 && e.Ports[0] <= port && port <= e.Ports[1];
    case pkList: return port >= 0 && std::find(e.Ports.begin(), e.Ports.end(), port) != e.Ports.end();
    default: return false;
  }
}

}  // namespace

bool TTrafficFilter::EndpointHolds(const TFilterEndpoint& e, const TFrameSide& side, bool portCode,
                                   const TLocalAddresses& local) const {
  bool address;
  switch (e.AddressKind) {
    case akLocalHost: address = side.Ip && IsLocal(*side.Ip, local); break;
    case akSingleIP: address = side.Ip && *side.Ip == e.Address1; break;
    case akIPRange: address = side.Ip && side.Ip->InRange(e.Address1, e.Address2); break;
    case akAnyIP: address = true; break;
    // Compares FValue's bytes with the same number of bytes at side.Mac, which points into the
    // frame's Ethernet header.
    case akMac: address = std::equal(e.Mac.FValue.begin(), e.Mac.FValue.end(), side.Mac); break;
    case akGroup:
      // Fails when no group list is attached or the id is not in it, before Addresses is asked.
      address = side.Ip && Groups && Groups->Contains(e.GroupId) && Groups->Addresses(e.GroupId).Contains(*side.Ip);
      break;
    default: address = false;
  }
  // For codes without ports, the endpoint's port criterion is ignored rather than failing.
  return address && (!portCode || PortHolds(e, side.Port));
}

bool TTrafficFilter::MatchFrame(std::span<const std::uint8_t> frame, bool bothDirections,
                                const TLocalAddresses& local) const {
  const std::uint8_t* data = frame.data();
  const TFrameHeaders h = ParseFrameHeaders(data, frame.size());

  // VlanId 0 accepts tagged and untagged frames alike.
  if (VlanId != 0 && (!h.HasVlanId || h.VlanId != VlanId)) return false;
  // With fpAny, the address and port criteria are never consulted.
  if (Protocol == fpAny) return true;
  if (!Qualifies(Protocol, h)) return false;
  // PPPoE and ARP match on the EtherType alone; the endpoint criteria are skipped.
  if (Protocol == fpPppoe || Protocol == fpArp) return true;

  // Qualifying implies an Ethernet header, so both MAC addresses are there.
  TIPAddr srcIp, dstIp;
  const TIPAddr* src = nullptr;
  const TIPAddr* dst = nullptr;
  // Without addresses, both IP pointers stay null, so every IP-based criterion fails while akAnyIP
  // and akMac can still hold.
  if (h.HasAddresses) {
    const std::uint8_t* ip = data + h.IpStart;
    // Standard header offsets: IPv4 source at 12 and destination at 16; IPv6 source at 8 and
    // destination at 24.
    if (h.IsIPv4()) {
      srcIp.Ver = dstIp.Ver = atIPv4;
      std::memcpy(&srcIp.V4Addr, ip + 12, 4);
      std::memcpy(&dstIp.V4Addr, ip + 16, 4);
    } else {
      srcIp.Ver = dstIp.Ver = atIPv6;
      std::memcpy(srcIp.V6Addr.Bytes, ip + 8, 16);
      std::memcpy(dstIp.V6Addr.Bytes, ip + 24, 16);
    }
    src = &srcIp;
    dst = &dstIp;
  }
  const bool portCode = IsPortProtocol(Protocol);
  int srcPort = -1, dstPort = -1;
  if (portCode && h.HasPorts) {
    srcPort = ReadBE16(data + h.TransportStart);
    dstPort = ReadBE16(data + h.TransportStart + 2);
  }
  // The Ethernet destination MAC is at byte 0 and the source at byte 6.
  const TFrameSide sourceSide{src, data + 6, srcPort};
  const TFrameSide destinationSide{dst, data, dstPort};

  if (EndpointHolds(Source, sourceSide, portCode, local) &&
      EndpointHolds(Destination, destinationSide, portCode, local))
    return true;
  // This is the reverse test: the source criterion against the frame's destination side, and the
  // reverse.
  return bothDirections && EndpointHolds(Source, destinationSide, portCode, local) &&
         EndpointHolds(Destination, sourceSide, portCode, local);
}

}  // namespace selection
