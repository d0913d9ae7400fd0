/*
 * Constants for the control request codes and NDIS object identifiers that the daemon and its
 * clients both compile against. A code travels as the Code field of a control socket message
 * (Codec.h), and an OID travels in AdapterOidRequest::Oid. These numbers are fixed values of the
 * protocol, so a changed one stops matching clients built with the old value. Nothing here holds
 * state or needs calls in any order.
 */
#pragma once

#include <cstdint>

// Control request codes (device type 0x8300, buffered, any access) and the OIDs the daemon
// answers itself.
namespace wire {

// Kept in the shared wire namespace beside the codes, so that the daemon and the client library
// read one definition and cannot disagree on it.
inline constexpr std::uint32_t kDriverVersion = 0x06013000;

// From here through ENABLE_FRAGMENT_CACHE each code is four above the one before it, with one gap
// further down. Add a new request with a fresh number rather than shifting existing ones.
inline constexpr std::uint32_t IOCTL_TSRDRV_GET_VERSION = 0x830020C0;
inline constexpr std::uint32_t IOCTL_TSRDRV_GET_ADAPTER_LIST = 0x830020C4;
inline constexpr std::uint32_t IOCTL_TSRDRV_SEND_TO_ADAPTER = 0x830020C8;
inline constexpr std::uint32_t IOCTL_TSRDRV_SEND_TO_PROTOCOLS = 0x830020CC;
inline constexpr std::uint32_t IOCTL_TSRDRV_READ_PACKET = 0x830020D0;
inline constexpr std::uint32_t IOCTL_TSRDRV_SET_ADAPTER_MODE = 0x830020D4;
inline constexpr std::uint32_t IOCTL_TSRDRV_FLUSH_QUEUE = 0x830020D8;
inline constexpr std::uint32_t IOCTL_TSRDRV_SET_PACKET_EVENT = 0x830020DC;
inline constexpr std::uint32_t IOCTL_TSRDRV_SET_OID = 0x830020E0;
inline constexpr std::uint32_t IOCTL_TSRDRV_QUERY_OID = 0x830020E4;
inline constexpr std::uint32_t IOCTL_TSRDRV_SET_WAN_EVENT = 0x830020E8;
inline constexpr std::uint32_t IOCTL_TSRDRV_SET_ADAPTER_LIST_EVENT = 0x830020EC;
inline constexpr std::uint32_t IOCTL_TSRDRV_GET_QUEUE_SIZE = 0x830020F0;
inline constexpr std::uint32_t IOCTL_TSRDRV_GET_ADAPTER_MODE = 0x830020F4;
inline constexpr std::uint32_t IOCTL_TSRDRV_SET_FILTER_TABLE = 0x830020F8;
inline constexpr std::uint32_t IOCTL_TSRDRV_RESET_FILTER_TABLE = 0x830020FC;
inline constexpr std::uint32_t IOCTL_TSRDRV_GET_FILTER_TABLE_SIZE = 0x83002100;
inline constexpr std::uint32_t IOCTL_TSRDRV_GET_FILTER_TABLE = 0x83002104;
inline constexpr std::uint32_t IOCTL_TSRDRV_GET_FILTER_TABLE_RESET_STATS = 0x83002108;
inline constexpr std::uint32_t IOCTL_TSRDRV_GET_RAS_LINKS = 0x8300210C;
inline constexpr std::uint32_t IOCTL_TSRDRV_SEND_BATCH_TO_ADAPTER = 0x83002110;
inline constexpr std::uint32_t IOCTL_TSRDRV_SEND_BATCH_TO_PROTOCOLS = 0x83002114;
inline constexpr std::uint32_t IOCTL_TSRDRV_READ_BATCH = 0x83002118;
inline constexpr std::uint32_t IOCTL_TSRDRV_SET_FILTER_CHANGE_EVENT = 0x8300211C;
inline constexpr std::uint32_t IOCTL_TSRDRV_MAP_SHARED_MEMORY = 0x83002120;
inline constexpr std::uint32_t IOCTL_TSRDRV_READ_UNSORTED = 0x83002124;
inline constexpr std::uint32_t IOCTL_TSRDRV_SEND_UNSORTED_TO_ADAPTERS = 0x83002128;
inline constexpr std::uint32_t IOCTL_TSRDRV_SEND_UNSORTED_TO_PROTOCOLS = 0x8300212C;
inline constexpr std::uint32_t IOCTL_TSRDRV_ADD_SHARED_MEMORY = 0x83002130;
inline constexpr std::uint32_t IOCTL_TSRDRV_GET_POOL_SIZE = 0x83002134;
inline constexpr std::uint32_t IOCTL_TSRDRV_ADD_FILTER_FRONT = 0x83002138;
inline constexpr std::uint32_t IOCTL_TSRDRV_ADD_FILTER_BACK = 0x8300213C;
inline constexpr std::uint32_t IOCTL_TSRDRV_REMOVE_FILTER = 0x83002140;
// The value between REMOVE_FILTER and this code, 0x83002144, is not defined here. Any new code
// must not collide with the listed values, including the separately numbered daemon codes below.
inline constexpr std::uint32_t IOCTL_TSRDRV_INSERT_FILTER = 0x83002148;
inline constexpr std::uint32_t IOCTL_TSRDRV_ENABLE_FLOW_CACHE = 0x8300214C;
inline constexpr std::uint32_t IOCTL_TSRDRV_ENABLE_FRAGMENT_CACHE = 0x83002150;
// Numbered apart from the others, as the daemon's own: an adapter's drop counter
// (AdapterStatistics).
inline constexpr std::uint32_t IOCTL_TSRDRV_GET_ADAPTER_STATISTICS = 0x83002200;
// The connection's send area (SendArea.h): its memfd beside a SharedMemoryRecord. Answered by the
// control socket's server itself; a connection has at most one.
inline constexpr std::uint32_t IOCTL_TSRDRV_MAP_SEND_AREA = 0x83002204;

// OID_GEN_LINK_STATE sits with its record in Records.h.
inline constexpr std::uint32_t OID_GEN_MAXIMUM_FRAME_SIZE = 0x00010106;
// The OIDs listed here, with OID_GEN_LINK_STATE in Records.h, are the ones the daemon answers
// itself. Each is compared whole as a 32-bit number against AdapterOidRequest::Oid.
inline constexpr std::uint32_t OID_GEN_CURRENT_PACKET_FILTER = 0x0001010E;
inline constexpr std::uint32_t OID_GEN_MAXIMUM_TOTAL_SIZE = 0x00010111;
inline constexpr std::uint32_t OID_802_3_CURRENT_ADDRESS = 0x01010102;

}  // namespace wire
