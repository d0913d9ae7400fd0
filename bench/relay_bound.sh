#!/usr/bin/env bash
# The most any emulation through tsrdrv's interception can carry on this machine: the same
# measurement as e2e_throughput.sh, with a tsrdrv built so that its frame loop sends every frame
# it reads straight back (batched, no client, no engine). Prints e2e_throughput.sh's figures with
# the emulated ones named relay_* (relay_gbps, relay_reverse_gbps, ..., last relay_ratio).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps"
build="$top/build/relay"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithAsserts -DCMAKE_CXX_FLAGS=-DTSRDRV_RELAY_ONLY >/dev/null
cmake --build "$build" --target tsrdrv -j2 >/dev/null
TSRDRV_BINARY="$build/driver/daemon/tsrdrv" "$top/bench/e2e_throughput.sh" |
  sed -e 's/^emulated_/relay_/' -e 's/^ratio/relay_ratio/'
