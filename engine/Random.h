#pragma once

#include <cstdint>

namespace engine {

// The engine's one pseudo-random generator (xoshiro128**), shared by every engine thread. Draws
// happen inside RateLock, which is what keeps it consistent; seeding happens while no emulation runs.
class TRandom {
 public:
  explicit TRandom(std::uint64_t seed = 0x9E3779B97F4A7C15ull) { Seed(seed); }
  void Seed(std::uint64_t seed);
  std::uint32_t Next32();

  // A draw from a up to b: a + floor((b - a) * r / 2^32), so b itself is never drawn; the bounds
  // swap when b < a.
  std::int64_t Draw(std::int64_t a, std::int64_t b);
  std::int64_t DrawBelow(std::int64_t n) { return Draw(0, n); }

 private:
  std::uint32_t s_[4];
};

}  // namespace engine
