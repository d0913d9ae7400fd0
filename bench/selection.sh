#!/usr/bin/env bash
# Builds the selection benchmark optimised and prints the per-call cost of the two per-frame tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps"
build="$top/build/bench"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLINKWARP_TESTS=OFF -DLINKWARP_BENCH=ON >/dev/null
cmake --build "$build" --target selection_bench -j2 >/dev/null
out=$("$build/bench/selection_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
        --benchmark_format=csv 2>/dev/null)
echo "$out"
# The median of five repetitions, in nanoseconds per call.
median() { echo "$out" | awk -F, -v name="\"$1_median\"" '$1 == name { printf "%.1f\n", $4 }'; }
echo "match_frame_ns $(median BM_MatchFrame)"
echo "is_blocked_ns $(median BM_IsBlocked)"
