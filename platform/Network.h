#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

// The host's own addresses and the classic IPv4 text conversion, from the system's socket library.
namespace platform {

// Byte order of addresses as frames carry them, without the socket headers.
constexpr std::uint32_t NetworkToHost32(std::uint32_t value) noexcept {
  if constexpr (std::endian::native == std::endian::big) return value;
  return ((value & 0xFFu) << 24) | ((value & 0xFF00u) << 8) | ((value >> 8) & 0xFF00u) | (value >> 24);
}
constexpr std::uint32_t HostToNetwork32(std::uint32_t value) noexcept { return NetworkToHost32(value); }

inline constexpr std::uint32_t kInvalidIPv4 = 0xFFFFFFFFu;  // INADDR_NONE

// The system's inet_addr: dotted decimal and its classic short, octal and hexadecimal forms, in
// network order; kInvalidIPv4 for a rejected text. `text` is zero-terminated.
std::uint32_t ClassicIPv4FromText(const char* text);

struct LocalAddress {
  bool IPv6 = false;
  std::array<std::uint8_t, 16> Bytes{};  // network order; IPv4 uses the first 4
};

// The addresses of the interfaces that are up: IPv4 ones first, then IPv6, each kind in the
// system's order. Empty when the system cannot tell.
std::vector<LocalAddress> LocalInterfaceAddresses(bool ipv4, bool ipv6);

}  // namespace platform
