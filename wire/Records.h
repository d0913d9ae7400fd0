#pragma once

#include <cstddef>
#include <cstdint>

// The records exchanged with the packet driver, byte for byte as the driver's control requests
// carry them (little-endian, no padding). Handles and pointers are as wide as the build's pointers:
// 8 bytes in a 64-bit build, 4 in a 32-bit one, where the later fields move up.
namespace wire {

// An adapter handle is an opaque value issued in the driver's adapter list.
using AdapterHandle = std::uintptr_t;
inline constexpr bool kWideHandles = sizeof(void*) == 8;

inline constexpr std::uint32_t MODE_SEND_REDIRECT = 0x01;
inline constexpr std::uint32_t MODE_RECV_REDIRECT = 0x02;

// PacketBuffer::Direction
inline constexpr std::uint32_t PACKET_FLAG_ON_SEND = 1;     // sent by this host: outgoing
inline constexpr std::uint32_t PACKET_FLAG_ON_RECEIVE = 2;  // received from the adapter: incoming
// PacketBuffer::Flags: the bridge marks the frames it forwards.
inline constexpr std::uint32_t PACKET_FLAG_BRIDGED = 0x80;

inline constexpr std::size_t kMaxFrameSize = 1514;
inline constexpr int kBatchSlots = 64;
inline constexpr int kMaxAdapters = 32;
inline constexpr std::size_t kAdapterNameSize = 256;
inline constexpr std::uint32_t NDIS_PACKET_TYPE_PROMISCUOUS = 0x20;
inline constexpr std::uint32_t OID_GEN_LINK_STATE = 0x00010207;
// NDIS_LINK_STATE, the OID_GEN_LINK_STATE record: an object header (type, revision, size) and the
// media connect state at offset 4.
inline constexpr std::uint32_t kLinkStateSize = 40;
inline constexpr std::uint8_t kLinkStateType = 0x80;
inline constexpr std::uint8_t kLinkStateRevision = 1;
inline constexpr std::size_t kLinkStateConnectOffset = 4;
inline constexpr std::uint32_t kMediaConnected = 1;
inline constexpr std::uint32_t kMediaDisconnected = 2;
inline constexpr std::uint32_t NdisMedium802_3 = 0;

// StaticFilter field values.
inline constexpr std::uint32_t kFilterOutgoing = 1;  // Directions, as PACKET_FLAG_ON_SEND
inline constexpr std::uint32_t kFilterIncoming = 2;  // as PACKET_FLAG_ON_RECEIVE
inline constexpr std::uint32_t kFilterPass = 1;      // Action
inline constexpr std::uint32_t kFilterDrop = 2;
inline constexpr std::uint32_t kFilterRedirect = 3;  // leave the frame to the adapter's mode
inline constexpr std::uint32_t kFilterLayerDataLink = 1;  // Layers
inline constexpr std::uint32_t kFilterLayerNetwork = 2;
inline constexpr std::uint32_t kFilterLayerTransport = 4;
inline constexpr std::uint32_t kFilterEthernet = 1;  // DataLinkKind
inline constexpr std::uint32_t kFilterEthernetSource = 1;  // EthernetFields
inline constexpr std::uint32_t kFilterEthernetDestination = 2;
inline constexpr std::uint32_t kFilterEthernetType = 4;
inline constexpr std::uint32_t kFilterIpv4 = 1;  // NetworkKind
inline constexpr std::uint32_t kFilterIpv6 = 2;
inline constexpr std::uint32_t kFilterNetworkSource = 1;  // NetworkFields
inline constexpr std::uint32_t kFilterNetworkDestination = 2;
inline constexpr std::uint32_t kFilterNetworkProtocol = 4;
inline constexpr std::uint32_t kFilterAddressSubnet = 1;  // SourceKind, DestinationKind
inline constexpr std::uint32_t kFilterAddressRange = 2;
inline constexpr std::uint32_t kFilterTcpUdp = 1;  // TransportKind
inline constexpr std::uint32_t kFilterIcmp = 2;
inline constexpr std::uint32_t kFilterSourcePorts = 1;  // TransportFields for TCP/UDP
inline constexpr std::uint32_t kFilterDestinationPorts = 2;
inline constexpr std::uint32_t kFilterTcpFlags = 4;
inline constexpr std::uint32_t kFilterIcmpType = 1;  // TransportFields for ICMP
inline constexpr std::uint32_t kFilterIcmpCode = 2;

#pragma pack(push, 1)

struct PacketBuffer {
  std::uintptr_t DriverReserved[2];  // two pointers of the driver's
  std::uint32_t Direction;  // PACKET_FLAG_ON_SEND or PACKET_FLAG_ON_RECEIVE
  std::uint32_t Length;     // frame bytes used, at most kMaxFrameSize
  std::uint32_t Flags;
  std::uint32_t Dot1q;            // 802.1Q information, restored on injection
  std::int32_t StaticFilterIndex;  // -1 when no static filter matched
  std::uint8_t DriverReserved2[16];
  std::uint8_t Frame[kMaxFrameSize];
};

struct PacketBatch {
  AdapterHandle Adapter;
  std::uint32_t PacketCount;
  std::uint32_t PacketsDone;
  PacketBuffer* Packets[kBatchSlots];
};

struct AdapterList {
  std::uint32_t Count;
  char Names[kMaxAdapters][kAdapterNameSize];  // zero-terminated device names "\DEVICE\<interface>"
  AdapterHandle Handles[kMaxAdapters];
  std::uint32_t Medium[kMaxAdapters];  // NDIS medium; 0 is 802.3
  std::uint8_t Mac[kMaxAdapters][6];
  std::uint16_t Mtu[kMaxAdapters];
};

struct AdapterMode {
  AdapterHandle Adapter;
  std::uint32_t Flags;
};

// The daemon's own counters of one adapter, since it was attached (the adapter statistics request).
struct AdapterStatistics {
  AdapterHandle Adapter;
  // Frames the daemon took off the link without handing them to a client: no buffer or ring slot
  // left (a client that does not read), or the adapter stopped.
  std::uint64_t FramesDropped;
};

struct AdapterOidRequest {
  AdapterHandle Adapter;
  std::uint32_t Oid;
  std::uint32_t Length;
  std::uint8_t Data[1];  // Length bytes follow
};

// Static filters. Addresses are in network order as frames carry them; ports and the EtherType are
// host-order numbers. Kinds and field selections other than those below impose nothing.
struct StaticFilterIpv4 {
  std::uint32_t SourceKind;  // kFilterAddressSubnet or kFilterAddressRange
  std::uint8_t SourceAddress[4];  // or range start
  std::uint8_t SourceMask[4];     // or range end
  std::uint32_t DestinationKind;
  std::uint8_t DestinationAddress[4];
  std::uint8_t DestinationMask[4];
  std::uint8_t Protocol;
  std::uint8_t Padding[51];
};

struct StaticFilterIpv6 {
  std::uint32_t SourceKind;
  std::uint8_t SourceAddress[16];  // or range start
  std::uint8_t SourceMask[16];     // or range end
  std::uint32_t DestinationKind;
  std::uint8_t DestinationAddress[16];
  std::uint8_t DestinationMask[16];
  std::uint8_t Protocol;  // the one found after the extension headers
  std::uint8_t Padding[3];
};

union StaticFilterNetwork {
  StaticFilterIpv4 Ipv4;
  StaticFilterIpv6 Ipv6;
};

struct StaticFilterPorts {
  std::uint16_t SourceStart;
  std::uint16_t SourceEnd;
  std::uint16_t DestinationStart;
  std::uint16_t DestinationEnd;
  std::uint8_t TcpFlags;
};

struct StaticFilterIcmp {
  std::uint8_t TypeStart;
  std::uint8_t TypeEnd;
  std::uint8_t CodeStart;
  std::uint8_t CodeEnd;
  std::uint8_t Padding[5];
};

union StaticFilterTransport {
  StaticFilterPorts Ports;
  StaticFilterIcmp Icmp;
};

struct StaticFilter {
  AdapterHandle Adapter;  // 0: every adapter
  std::uint32_t Directions;  // kFilterOutgoing | kFilterIncoming
  std::uint32_t Action;      // kFilterPass, kFilterDrop, kFilterRedirect
  std::uint32_t Layers;      // kFilterLayer...
  std::uint32_t ResetTime;   // seconds since 1980-01-01 00:00 UTC
  std::uint64_t IncomingPackets;
  std::uint64_t IncomingBytes;
  std::uint64_t OutgoingPackets;
  std::uint64_t OutgoingBytes;
  std::uint32_t DataLinkKind;  // kFilterEthernet
  std::uint32_t EthernetFields;
  std::uint8_t SourceMac[6];
  std::uint8_t DestinationMac[6];
  std::uint16_t EtherType;
  std::uint8_t Padding1[2];
  std::uint32_t NetworkKind;  // kFilterIpv4, kFilterIpv6
  std::uint32_t NetworkFields;
  StaticFilterNetwork Network;
  std::uint32_t TransportKind;  // kFilterTcpUdp, kFilterIcmp
  std::uint32_t TransportFields;
  StaticFilterTransport Transport;
  std::uint8_t Padding2[3];
};

struct StaticFilterTable {
  std::uint32_t Count;
  std::uint32_t Padding;
  StaticFilter Filters[1];  // Count records follow, in table order
};

#pragma pack(pop)

// Part of the driver API: both widths.
static_assert(sizeof(PacketBuffer) == (kWideHandles ? 1566 : 1558));
static_assert(sizeof(AdapterStatistics) == (kWideHandles ? 16 : 12));
static_assert(offsetof(PacketBuffer, Direction) == (kWideHandles ? 16 : 8));
static_assert(offsetof(PacketBuffer, Length) == (kWideHandles ? 20 : 12));
static_assert(offsetof(PacketBuffer, Flags) == (kWideHandles ? 24 : 16));
static_assert(offsetof(PacketBuffer, Dot1q) == (kWideHandles ? 28 : 20));
static_assert(offsetof(PacketBuffer, StaticFilterIndex) == (kWideHandles ? 32 : 24));
static_assert(offsetof(PacketBuffer, Frame) == (kWideHandles ? 52 : 44));
static_assert(offsetof(PacketBatch, PacketCount) == (kWideHandles ? 8 : 4));
static_assert(offsetof(PacketBatch, PacketsDone) == (kWideHandles ? 12 : 8));
static_assert(offsetof(PacketBatch, Packets) == (kWideHandles ? 16 : 12));
static_assert(sizeof(PacketBatch) == (kWideHandles ? 16 + 8 * kBatchSlots : 12 + 4 * kBatchSlots));
static_assert(sizeof(AdapterList) == (kWideHandles ? 8836 : 8708));
static_assert(offsetof(AdapterList, Names) == 4);
static_assert(offsetof(AdapterList, Handles) == 8196);
static_assert(offsetof(AdapterList, Medium) == (kWideHandles ? 8452 : 8324));
static_assert(offsetof(AdapterList, Mac) == (kWideHandles ? 8580 : 8452));
static_assert(offsetof(AdapterList, Mtu) == (kWideHandles ? 8772 : 8644));
static_assert(offsetof(AdapterMode, Flags) == (kWideHandles ? 8 : 4));
static_assert(offsetof(AdapterOidRequest, Oid) == (kWideHandles ? 8 : 4));
static_assert(offsetof(AdapterOidRequest, Length) == (kWideHandles ? 12 : 8));
static_assert(offsetof(AdapterOidRequest, Data) == (kWideHandles ? 16 : 12));
// The static filter records belong to the daemon's requests, which only 64-bit builds serve.
#if UINTPTR_MAX == UINT64_MAX
static_assert(sizeof(StaticFilterIpv4) == 76);
static_assert(sizeof(StaticFilterIpv6) == 76);
static_assert(sizeof(StaticFilterPorts) == 9);
static_assert(sizeof(StaticFilterIcmp) == 9);
static_assert(sizeof(StaticFilter) == 184);
static_assert(offsetof(StaticFilter, Directions) == 8);
static_assert(offsetof(StaticFilter, Action) == 12);
static_assert(offsetof(StaticFilter, Layers) == 16);
static_assert(offsetof(StaticFilter, ResetTime) == 20);
static_assert(offsetof(StaticFilter, IncomingPackets) == 24);
static_assert(offsetof(StaticFilter, IncomingBytes) == 32);
static_assert(offsetof(StaticFilter, OutgoingPackets) == 40);
static_assert(offsetof(StaticFilter, OutgoingBytes) == 48);
static_assert(offsetof(StaticFilter, DataLinkKind) == 56);
static_assert(offsetof(StaticFilter, EthernetFields) == 60);
static_assert(offsetof(StaticFilter, SourceMac) == 64);
static_assert(offsetof(StaticFilter, DestinationMac) == 70);
static_assert(offsetof(StaticFilter, EtherType) == 76);
static_assert(offsetof(StaticFilter, NetworkKind) == 80);
static_assert(offsetof(StaticFilter, NetworkFields) == 84);
static_assert(offsetof(StaticFilter, Network) == 88);
static_assert(offsetof(StaticFilter, Network) + offsetof(StaticFilterIpv4, SourceAddress) == 92);
static_assert(offsetof(StaticFilter, Network) + offsetof(StaticFilterIpv4, DestinationKind) == 100);
static_assert(offsetof(StaticFilter, Network) + offsetof(StaticFilterIpv4, DestinationAddress) == 104);
static_assert(offsetof(StaticFilter, Network) + offsetof(StaticFilterIpv4, Protocol) == 112);
static_assert(offsetof(StaticFilter, Network) + offsetof(StaticFilterIpv6, SourceAddress) == 92);
static_assert(offsetof(StaticFilter, Network) + offsetof(StaticFilterIpv6, DestinationKind) == 124);
static_assert(offsetof(StaticFilter, Network) + offsetof(StaticFilterIpv6, DestinationAddress) == 128);
static_assert(offsetof(StaticFilter, Network) + offsetof(StaticFilterIpv6, Protocol) == 160);
static_assert(offsetof(StaticFilter, TransportKind) == 164);
static_assert(offsetof(StaticFilter, TransportFields) == 168);
static_assert(offsetof(StaticFilter, Transport) == 172);
static_assert(offsetof(StaticFilter, Transport) + offsetof(StaticFilterPorts, DestinationStart) == 176);
static_assert(offsetof(StaticFilter, Transport) + offsetof(StaticFilterPorts, TcpFlags) == 180);
static_assert(offsetof(StaticFilter, Transport) + offsetof(StaticFilterIcmp, CodeEnd) == 175);
static_assert(offsetof(StaticFilter, Padding2) == 181);
static_assert(offsetof(StaticFilterTable, Filters) == 8);
static_assert(sizeof(StaticFilterTable) == 192);
#endif

// The header fields and the used bytes of the frame: what must be copied to keep a frame.
inline std::size_t UsedBytes(const PacketBuffer& packet) noexcept {
  const std::size_t length = packet.Length <= kMaxFrameSize ? packet.Length : kMaxFrameSize;
  return offsetof(PacketBuffer, Frame) + length;
}

}  // namespace wire
