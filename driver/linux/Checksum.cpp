#include "driver/linux/Checksum.h"

#include <bit>
#include <cstring>

namespace driver::linux_binding {

std::uint32_t SumBytes(std::span<const std::uint8_t> bytes, std::uint32_t partial) noexcept {
  // Words are added in the machine's order, eight bytes at a time, and swapped once at the end:
  // the one's complement sum does not care in which order the bytes of a word are taken, as long
  // as all of them are taken alike (RFC 1071, 2.(B)).
  // Two sums side by side, sixteen bytes a turn: the additions of one do not wait for the other,
  // which made it three times as fast here as one sum eight bytes a turn. Neither can overflow
  // below 2^32 words.
  std::uint64_t even = 0;
  std::uint64_t odd = 0;
  const std::uint8_t* at = bytes.data();
  std::size_t left = bytes.size();
  while (left >= 16) {
    std::uint64_t first;
    std::uint64_t second;
    std::memcpy(&first, at, 8);
    std::memcpy(&second, at + 8, 8);
    even += first & 0xffffffffu;
    odd += first >> 32;
    even += second & 0xffffffffu;
    odd += second >> 32;
    at += 16;
    left -= 16;
  }
  std::uint64_t sum = even + odd;
  while (left >= 8) {
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    sum += word & 0xffffffffu;
    sum += word >> 32;
    at += 8;
    left -= 8;
  }
  while (left >= 2) {
    std::uint16_t word;
    std::memcpy(&word, at, 2);
    sum += word;
    at += 2;
    left -= 2;
  }
  if (left == 1) {
    const std::uint8_t last[2] = {at[0], 0};
    std::uint16_t word;
    std::memcpy(&word, last, 2);
    sum += word;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  auto native = static_cast<std::uint16_t>(sum);
  if constexpr (std::endian::native == std::endian::little) native = static_cast<std::uint16_t>(native << 8 | native >> 8);
  return partial + native;
}

std::uint16_t FoldSum(std::uint32_t partial) noexcept {
  while (partial >> 16) partial = (partial & 0xffff) + (partial >> 16);
  return static_cast<std::uint16_t>(partial);
}

std::uint32_t PseudoHeaderSum(std::span<const std::uint8_t> source, std::span<const std::uint8_t> destination,
                              std::uint8_t protocol, std::uint32_t transportLength) noexcept {
  std::uint32_t sum = SumBytes(source);
  sum = SumBytes(destination, sum);
  return sum + protocol + (transportLength >> 16) + (transportLength & 0xffff);
}

}  // namespace driver::linux_binding
