#include "engine/Random.h"

#include <utility>

namespace engine {

namespace {

std::uint64_t SplitMix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::uint32_t Rotl(std::uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

}  // namespace

void TRandom::Seed(std::uint64_t seed) {
  std::uint64_t a = SplitMix64(seed), b = SplitMix64(seed);
  s_[0] = static_cast<std::uint32_t>(a);
  s_[1] = static_cast<std::uint32_t>(a >> 32);
  s_[2] = static_cast<std::uint32_t>(b);
  s_[3] = static_cast<std::uint32_t>(b >> 32) | 1u;  // never the all-zero state
}

std::uint32_t TRandom::Next32() {
  const std::uint32_t result = Rotl(s_[1] * 5, 7) * 9;
  const std::uint32_t t = s_[1] << 9;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = Rotl(s_[3], 11);
  return result;
}

std::int64_t TRandom::Draw(std::int64_t a, std::int64_t b) {
  if (b < a) std::swap(a, b);
  // Every span the engine draws over (delays, resolutions, the loss bound) is below 2^32, so the
  // product fits 64 bits; a wider one is cut to that.
  std::uint64_t span = static_cast<std::uint64_t>(b - a);
  if (span > 0xFFFFFFFFull) span = 0xFFFFFFFFull;
  return a + static_cast<std::int64_t>((span * Next32()) >> 32);
}

}  // namespace engine
