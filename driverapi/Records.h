#pragma once

#include <cstddef>
#include <cstdint>

// The records exchanged with the packet driver, byte for byte as the driver's control requests
// carry them (little-endian, 64-bit handles and pointers, no padding).
namespace driverapi {

// An adapter handle is an opaque value issued in the driver's adapter list.
using AdapterHandle = std::uint64_t;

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
inline constexpr std::uint32_t NdisMedium802_3 = 0;

#pragma pack(push, 1)

struct PacketBuffer {
  std::uint64_t DriverReserved[2];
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

struct AdapterOidRequest {
  AdapterHandle Adapter;
  std::uint32_t Oid;
  std::uint32_t Length;
  std::uint8_t Data[1];  // Length bytes follow
};

#pragma pack(pop)

static_assert(sizeof(PacketBuffer) == 1566);
static_assert(offsetof(PacketBuffer, Direction) == 16);
static_assert(offsetof(PacketBuffer, Length) == 20);
static_assert(offsetof(PacketBuffer, Flags) == 24);
static_assert(offsetof(PacketBuffer, Dot1q) == 28);
static_assert(offsetof(PacketBuffer, StaticFilterIndex) == 32);
static_assert(offsetof(PacketBuffer, Frame) == 52);
static_assert(offsetof(PacketBatch, PacketCount) == 8);
static_assert(offsetof(PacketBatch, PacketsDone) == 12);
static_assert(offsetof(PacketBatch, Packets) == 16);
static_assert(sizeof(PacketBatch) == 16 + 8 * kBatchSlots);
static_assert(sizeof(AdapterList) == 8836);
static_assert(offsetof(AdapterList, Names) == 4);
static_assert(offsetof(AdapterList, Handles) == 8196);
static_assert(offsetof(AdapterList, Medium) == 8452);
static_assert(offsetof(AdapterList, Mac) == 8580);
static_assert(offsetof(AdapterList, Mtu) == 8772);
static_assert(offsetof(AdapterMode, Flags) == 8);
static_assert(offsetof(AdapterOidRequest, Oid) == 8);
static_assert(offsetof(AdapterOidRequest, Length) == 12);
static_assert(offsetof(AdapterOidRequest, Data) == 16);

// The header fields and the used bytes of the frame: what must be copied to keep a frame.
inline std::size_t UsedBytes(const PacketBuffer& packet) noexcept {
  const std::size_t length = packet.Length <= kMaxFrameSize ? packet.Length : kMaxFrameSize;
  return offsetof(PacketBuffer, Frame) + length;
}

}  // namespace driverapi
