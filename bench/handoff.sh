#!/usr/bin/env bash
# The floor under bench/latency.sh's figures on this machine: what one thread hand-off (a thread
# waiting in poll woken through an eventfd) and one timerfd wake cost, and the added round trip they
# imply for the frame path's three hand-offs per direction, and the fixed-latency error they would
# cause if delayed frames were not handed back ahead of their time.
# Environment: BENCH_SAMPLES (default 2000).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps"
build="$top/build/bench"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLINKWARP_TESTS=OFF -DLINKWARP_BENCH=ON >/dev/null
cmake --build "$build" --target handoff_bench -j2 >/dev/null
"$build/bench/handoff_bench" --samples "${BENCH_SAMPLES:-2000}"
