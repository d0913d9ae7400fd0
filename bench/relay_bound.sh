#!/usr/bin/env bash
# The most any emulation through tsrdrv's interception can carry on this machine: the same
# measurement as e2e_throughput.sh, with a tsrdrv built so that its frame loop sends every frame
# it reads straight back (batched, no client, no engine). Prints e2e_throughput.sh's figures with
# the emulated ones named relay_* (relay_gbps, relay_reverse_gbps, ..., relay_ratio).
#
# Then the same with a second build that still cuts every super-frame into wire-size frames as for
# a client, but sends the super-frame back as the kernel handed it instead of gluing the cut
# frames again: the bound of a path that hands untouched frames back by reference, the most the
# kernel's interfaces carry with the cut kept. Its figures are named relay_intact_* (last
# relay_intact_ratio, against the direct figures of its own run, which are not printed again;
# relay_intact_tsrdrv_cpu_s_per_gb).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps"
measure() {  # build directory, extra compiler flags, prefix of the figures
  local build="$top/build/$1"
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithAsserts "-DCMAKE_CXX_FLAGS=-DTSRDRV_RELAY_ONLY $2" >/dev/null
  cmake --build "$build" --target tsrdrv -j2 >/dev/null
  TSRDRV_BINARY="$build/driver/daemon/tsrdrv" "$top/bench/e2e_throughput.sh" |
    sed -e "s/^emulated_/$3_/" -e "s/^ratio/$3_ratio/"
}
measure relay "" relay
measure relay-intact -DTSRDRV_RELAY_INTACT relay_intact | grep -E '^(relay_intact_|tsrdrv_cpu)' |
  sed 's/^tsrdrv_/relay_intact_tsrdrv_/'
