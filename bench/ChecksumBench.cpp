// How fast the daemon sums the bytes of a frame for its checksums, with and without the vector
// instructions: every segment cut from a captured super-frame and every segment checked before it
// is glued is summed once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "driver/linux/Checksum.h"

namespace {

std::vector<std::uint8_t> Bytes(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 151 + 7);
  return bytes;
}

template <std::uint32_t (*Sum)(std::span<const std::uint8_t>, std::uint32_t) noexcept>
void SumOf(benchmark::State& state) {
  const auto bytes = Bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Sum(bytes, 0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// A TCP segment's payload at the Ethernet MSS, and a whole super-frame's.
BENCHMARK(SumOf<driver::linux_binding::SumBytes>)->Arg(1448)->Arg(65160);
BENCHMARK(SumOf<driver::linux_binding::SumBytesScalar>)->Arg(1448)->Arg(65160);

}  // namespace

BENCHMARK_MAIN();
