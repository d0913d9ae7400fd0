#!/usr/bin/env bash
# Round-trip times over a veth pair between two namespaces of our own, measured with the UDP
# echoes of bench/EchoProbe.cpp (one every 10 ms; ping prints RTTs of 10 ms and more to a tenth of a
# millisecond, of 100 ms and more to a whole one, too coarse here), directly and through tsrdrv +
# linkwarp-run: the RTT that pass-through adds (median and 99th percentile against the direct
# ones), and for a fixed latency of 1, 10 and 100 ms each way, the mean, 99th percentile and median
# error of each reply against 2 d + the direct median; and for each, what the first echo of a
# freshly started runner took beyond that (pass_first_added_us, fixed_<d>ms_first_error_us), which
# shows what the client and the daemon still set up when the first frames come.
# Microseconds throughout.
#
# Environment: BENCH_ECHOES (default 500; 100 ms runs send a fifth of them); TSRDRV_BINARY and
# LINKWARP_RUN_BINARY to measure other builds (then only the echo probe is built); BENCH_WAKE_LATENCY
# (microseconds, or off; default 0, as tsrdrv's "WakeLatency"): the limit on processors' wake-up
# time that the whole run holds, printed first (bench/pair.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/pair.sh"
build="$top/build/release"
runner_binary=${LINKWARP_RUN_BINARY:-}
"$top/scripts/deps"
if [ -z "${TSRDRV_BINARY:-}" ] || [ -z "$runner_binary" ]; then
  cmake -S "$top" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target tsrdrv linkwarp-run -j2 >/dev/null
fi
runner_binary=${runner_binary:-$build/runner/linkwarp-run}
cmake -S "$top" -B "$top/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLINKWARP_TESTS=OFF -DLINKWARP_BENCH=ON \
  >/dev/null
cmake --build "$top/build/bench" --target echo_probe -j2 >/dev/null
probe="$top/build/bench/bench/echo_probe"

echoes=${BENCH_ECHOES:-500}
a="lwlat-$$-a"
b="lwlat-$$-b"
tmp=$(mktemp -d /tmp/latency.XXXXXX)
socket="$tmp/TSRDRV.sock"
runner_pid=""
server_pid=""
port=7249

stop_runner() {
  if [ -n "$runner_pid" ]; then
    kill -INT "$runner_pid" 2>/dev/null || true
    wait "$runner_pid" 2>/dev/null || true
    runner_pid=""
  fi
}
cleanup() {
  stop_runner
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  bench_remove "$a" "$b" "$socket" "$tmp"
}
trap cleanup EXIT
# A signal ends the script (the EXIT trap cleans up) instead of letting the runs go on without their
# namespaces.
trap 'exit 130' INT TERM

bench_pair "$a" "$b" lwl0 lwl1 249
bench_wake_latency "$tmp"

# The server's own time limit leaves room for all the runs below (BENCH_ECHOES / 24 seconds of
# echoes) and ends it should this script be killed before its trap runs.
ip netns exec "$b" "$probe" serve 10.77.249.2 "$port" --max-seconds $((echoes / 20 + 600)) \
  >"$tmp/server.log" 2>&1 &
server_pid=$!
echoing() { ip netns exec "$a" "$probe" probe 10.77.249.2 "$port" --count 1 --interval-ms 10 --timeout-ms 100 \
  >/dev/null 2>&1; }
for _ in $(seq 1 50); do
  echoing && break
  sleep 0.05
done
echoing || { cat "$tmp/server.log"; echo "the echo server did not answer" >&2; exit 1; }

# Each reply's round trip in microseconds, one per line, in $tmp/$1.
pings() {
  local name=$1 count=$2
  ip netns exec "$a" "$probe" probe 10.77.249.2 "$port" --count "$count" --interval-ms 10 --timeout-ms 2000 \
    >"$tmp/$name" 2>"$tmp/$name.log" || { cat "$tmp/$name.log" >&2; exit 1; }
}
# The p-th percentile (0..100) of a file of numbers.
percentile() { sort -n "$1" | awk -v p="$2" '{ v[NR] = $1 } END { i = int((NR - 1) * p / 100 + 0.5) + 1; print (NR ? v[i] : 0) }'; }
mean_error() { awk -v e="$2" '{ s += ($1 - e) } END { printf "%d\n", (NR ? s / NR : 0) }' "$1"; }
# The p-th percentile of |rtt - expected|.
error_percentile() {
  awk -v e="$2" '{ d = $1 - e; print (d < 0 ? -d : d) }' "$1" >"$1.err"
  percentile "$1.err" "$3"
}

start_runner() {
  local delay=$1
  cat >"$tmp/profile.xml" <<XML
<?xml version="1.0" encoding="utf-8"?>
<simulator-profile><general><direction>2</direction></general>
<latency><enabled>$([ "$delay" -gt 0 ] && echo true || echo false)</enabled><type>0</type><delayfrom>$delay</delayfrom><impact>100</impact></latency>
</simulator-profile>
XML
  ip netns exec "$a" env TSRDRV_SOCKET="$socket" "$runner_binary" --adapter lwl0 -runtime:600 "$tmp/profile.xml" \
    >"$tmp/runner.log" 2>&1 &
  runner_pid=$!
  bench_wait_capturing "$a" "$tmp/runner.log"
  sleep 0.3
}

pings direct "$echoes"
base=$(percentile "$tmp/direct" 50)
echo "direct_median_us $base"
echo "direct_p99_us $(percentile "$tmp/direct" 99)"

daemon_args=(--netns "$a" --socket "$socket" "${bench_daemon_parameters[@]}")
[ -n "${TSRDRV_BINARY:-}" ] && daemon_args+=(--binary "$TSRDRV_BINARY")
"$top/scripts/tsrdrv-start" "${daemon_args[@]}" >/dev/null

start_runner 0
pings pass "$echoes"
stop_runner
echo "pass_added_median_us $(($(percentile "$tmp/pass" 50) - base))"
echo "pass_added_p99_us $(($(percentile "$tmp/pass" 99) - $(percentile "$tmp/direct" 99)))"
echo "pass_first_added_us $(($(head -n 1 "$tmp/pass") - base))"

for delay in 1 10 100; do
  count=$echoes
  [ "$delay" -ge 100 ] && count=$((echoes / 5))
  start_runner "$delay"
  pings "fixed$delay" "$count"
  stop_runner
  expected=$((2 * delay * 1000 + base))
  echo "fixed_${delay}ms_mean_error_us $(mean_error "$tmp/fixed$delay" "$expected")"
  echo "fixed_${delay}ms_p99_error_us $(error_percentile "$tmp/fixed$delay" "$expected" 99)"
  # Less moved by the few replies a busy host holds up for milliseconds than the mean.
  echo "fixed_${delay}ms_median_error_us $(($(percentile "$tmp/fixed$delay" 50) - expected))"
  echo "fixed_${delay}ms_first_error_us $(($(head -n 1 "$tmp/fixed$delay") - expected))"
done
