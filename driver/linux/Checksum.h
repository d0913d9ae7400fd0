#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace driver::linux_binding {

// The Internet checksum's one's complement sum (RFC 1071), carried as a 32-bit partial sum so that
// pieces (pseudo-header, header, payload) can be added in any order before the final fold.
// Every value is in network order: the sum of big-endian 16-bit words.
std::uint32_t SumBytes(std::span<const std::uint8_t> bytes, std::uint32_t partial = 0) noexcept;
// The same, eight bytes at a time without vector instructions: what SumBytes does on a processor
// without them, and for short spans.
std::uint32_t SumBytesScalar(std::span<const std::uint8_t> bytes, std::uint32_t partial = 0) noexcept;

// Folds a partial sum to 16 bits (not complemented).
std::uint16_t FoldSum(std::uint32_t partial) noexcept;

// The pseudo-header of TCP and UDP: source and destination addresses (4 or 16 bytes each, taken
// from the IP header), the protocol and the transport length.
std::uint32_t PseudoHeaderSum(std::span<const std::uint8_t> source, std::span<const std::uint8_t> destination,
                              std::uint8_t protocol, std::uint32_t transportLength) noexcept;

inline std::uint16_t Load16(const std::uint8_t* at) noexcept { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }
inline std::uint32_t Load32(const std::uint8_t* at) noexcept {
  return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}
inline void Store16(std::uint8_t* at, std::uint16_t value) noexcept {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}
inline void Store32(std::uint8_t* at, std::uint32_t value) noexcept {
  at[0] = static_cast<std::uint8_t>(value >> 24);
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
}

}  // namespace driver::linux_binding
