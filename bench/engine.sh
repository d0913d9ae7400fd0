#!/usr/bin/env bash
# Builds the engine benchmark optimised, prints the frame rate of each case and, from a shorter run
# under callgrind, the instructions one passthrough frame costs across all the engine's threads.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps"
build="$top/build/bench"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLINKWARP_TESTS=OFF -DLINKWARP_BENCH=ON >/dev/null
cmake --build "$build" --target engine_bench -j1 >/dev/null
bench="$build/bench/engine_bench"

if ! out=$("$bench"); then
  echo "$out"
  echo "engine_bench failed" >&2
  exit 1
fi
# Each run's details here; the figures themselves come last, in a fixed order.
echo "$out" | grep '^#' || true

tmp=$(mktemp -d /tmp/engine_bench.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
# Few frames and no warm-up: the start-up of the engine and its threads stays in the total, a small
# share of it at this count. Valgrind runs one thread at a time; without fair scheduling the reader
# keeps the processor, the send queues overflow and the dropped frames' sending goes uncounted.
# How the threads interleave still moves the count a little, so the median of three runs is taken.
frames=200000
median_per_frame() {  # report on|off: the median of three callgrind runs, instructions per frame
  local counts=() run instructions
  for run in 1 2 3; do
    if ! valgrind --tool=callgrind --fair-sched=yes --callgrind-out-file="$tmp/callgrind.out" \
        "$bench" --only passthrough --report "$1" --frames "$frames" --runs 1 --warmup 0 --poll-ms 50 \
        >"$tmp/callgrind.log" 2>&1; then
      cat "$tmp/callgrind.log" >&2
      echo "engine_bench under callgrind failed" >&2
      exit 1
    fi
    instructions=$(awk '/^(summary|totals):/ { print $2; exit }' "$tmp/callgrind.out")
    counts+=("$(awk -v ir="$instructions" -v n="$frames" 'BEGIN { printf "%.0f\n", ir / n }')")
    echo "# callgrind report $1 run $run: $instructions instructions, ${counts[-1]} per frame;" \
      "$(grep -o '[0-9]* dropped by full send queues' "$tmp/callgrind.log")" >&2
  done
  printf '%s\n' "${counts[@]}" | sort -n | sed -n 2p
}
median=$(median_per_frame on)
median_off=$(median_per_frame off)

value() { echo "$out" | awk -v name="$1" '$1 == name { print $2 }'; }
# Each case with the run report measured (as the product runs) and without it, frames per second
# and processor time per frame.
for name in passthrough impaired latency0 passthrough_1514; do
  for figure in fps report_off_fps cpu_ns report_off_cpu_ns; do
    echo "${name}_$figure $(value "${name}_$figure")"
  done
done
echo "passthrough_instructions_per_frame $median"
echo "passthrough_report_off_instructions_per_frame $median_off"
