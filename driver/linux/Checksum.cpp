#include "driver/linux/Checksum.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace driver::linux_binding {

std::uint32_t SumBytesScalar(std::span<const std::uint8_t> bytes, std::uint32_t partial) noexcept {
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

namespace {

// The total of the machine-order 16-bit words in `blocks` 32-byte blocks from `at`, added in 32-bit
// lanes. Each lane gains at most one word a block, so a lane cannot overflow within 65536 blocks;
// the lanes are emptied into the 64-bit total every 32768 blocks.
#if defined(__x86_64__)
__attribute__((target("avx2"))) std::uint64_t SumBlocksAvx2(const std::uint8_t* at, std::size_t blocks) noexcept {
  const __m256i zero = _mm256_setzero_si256();
  std::uint64_t total = 0;
  while (blocks > 0) {
    const std::size_t now = blocks < 32768 ? blocks : 32768;
    // Two sums side by side: the additions of one do not wait for the other.
    __m256i low = zero;
    __m256i high = zero;
    for (std::size_t i = 0; i < now; ++i) {
      const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
      low = _mm256_add_epi32(low, _mm256_unpacklo_epi16(words, zero));
      high = _mm256_add_epi32(high, _mm256_unpackhi_epi16(words, zero));
      at += 32;
    }
    alignas(32) std::uint32_t lanes[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), low);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 8), high);
    for (const std::uint32_t lane : lanes) total += lane;
    blocks -= now;
  }
  return total;
}

bool HasAvx2() noexcept {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

std::uint32_t SumBytes(std::span<const std::uint8_t> bytes, std::uint32_t partial) noexcept {
#if defined(__x86_64__)
  // Every byte of a frame is summed twice on its way through the daemon (cut from a super-frame on
  // capture, checked before it is glued): sixteen words a turn take about half the time of the
  // scalar turns on a frame in the cache (bench/ChecksumBench.cpp).
  if (bytes.size() >= 64 && HasAvx2()) {
    const std::size_t blocks = bytes.size() / 32;
    std::uint64_t sum = SumBlocksAvx2(bytes.data(), blocks);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    auto native = static_cast<std::uint16_t>(sum);
    native = static_cast<std::uint16_t>(native << 8 | native >> 8);
    // The blocks are an even number of bytes long: the rest's words pair up as they would have.
    return SumBytesScalar(bytes.subspan(blocks * 32), partial + native);
  }
#endif
  return SumBytesScalar(bytes, partial);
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
