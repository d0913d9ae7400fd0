#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wire/Records.h"

// The header fields of a PacketBuffer that only the daemon writes. The client's record names them
// as reserved bytes; they sit at fixed offsets, so they are written byte-wise.
namespace driver {

inline constexpr std::size_t kPacketHeaderSize = offsetof(wire::PacketBuffer, Frame);
static_assert(kPacketHeaderSize == 52);
static_assert(offsetof(wire::PacketBuffer, DriverReserved2) == 36);

inline constexpr std::size_t kVerdictAt = 0;  // within DriverReserved2: header offset 36
inline constexpr std::size_t kReserveAt = 4;  // header offset 40: 1 when taken from the reserve

inline void StoreVerdictField(wire::PacketBuffer& packet, std::uint32_t verdict) noexcept {
  std::memcpy(packet.DriverReserved2 + kVerdictAt, &verdict, sizeof verdict);
}
inline std::uint32_t VerdictField(const wire::PacketBuffer& packet) noexcept {
  std::uint32_t verdict;
  std::memcpy(&verdict, packet.DriverReserved2 + kVerdictAt, sizeof verdict);
  return verdict;
}
inline void StoreReserveField(wire::PacketBuffer& packet, std::uint32_t reserve) noexcept {
  std::memcpy(packet.DriverReserved2 + kReserveAt, &reserve, sizeof reserve);
}
inline std::uint32_t ReserveField(const wire::PacketBuffer& packet) noexcept {
  std::uint32_t reserve;
  std::memcpy(&reserve, packet.DriverReserved2 + kReserveAt, sizeof reserve);
  return reserve;
}

}  // namespace driver
