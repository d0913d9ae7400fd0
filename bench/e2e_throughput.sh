#!/usr/bin/env bash
# iperf3 TCP throughput over a veth pair between two namespaces of our own, both ways (the iperf3
# client in the emulating namespace, and with -R), directly and through tsrdrv + linkwarp-run with
# nothing enabled; then the same with GRO on at both veth ends (a real NIC's receiver merges frames
# too), reported separately. Also the CPU seconds tsrdrv and the client spend per GB carried.
#
# Prints: direct_gbps, direct_reverse_gbps, direct_nooffload_gbps, emulated_gbps,
# emulated_reverse_gbps, direct_ and emulated_loaded_rtt_ms (the sender's smoothed RTT halfway
# through the forward runs), tsrdrv_cpu_s_per_gb, client_cpu_s_per_gb, ratio_forward, ratio_reverse,
# the *_gro figures, and last: ratio (the smaller of the two directions, GRO as the veth defaults).
#
# Environment: BENCH_SECONDS (default 5); TSRDRV_BINARY and LINKWARP_RUN_BINARY to measure other
# builds (then nothing is built), e.g. an earlier commit's beside this one; BENCH_CPU=N keeps
# tsrdrv's and the client's threads on processor N (iperf3 stays free): frames then change hands
# between the two without crossing processors, which shows what that crossing costs;
# BENCH_WAKE_LATENCY (microseconds, or off; default 0, as tsrdrv's "WakeLatency"): the limit on
# processors' wake-up time that the whole run holds, printed first (bench/pair.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/pair.sh"
build="$top/build/release"
runner_binary=${LINKWARP_RUN_BINARY:-}
if [ -z "${TSRDRV_BINARY:-}" ] || [ -z "$runner_binary" ]; then
  "$top/scripts/deps"
  cmake -S "$top" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target tsrdrv linkwarp-run -j2 >/dev/null
fi
runner_binary=${runner_binary:-$build/runner/linkwarp-run}

seconds=${BENCH_SECONDS:-5}
a="lwbench-$$-a"
b="lwbench-$$-b"
tmp=$(mktemp -d /tmp/e2e_throughput.XXXXXX)
socket="$tmp/TSRDRV.sock"
runner_pid=""
server_pid=""
daemon_pid=""

cleanup() {
  [ -n "$runner_pid" ] && kill -INT "$runner_pid" 2>/dev/null && wait "$runner_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  bench_remove "$a" "$b" "$socket" "$tmp"
}
trap cleanup EXIT INT TERM

bench_pair "$a" "$b" lwb0 lwb1 250
bench_wake_latency "$tmp"

ip netns exec "$b" iperf3 -s -B 10.77.250.2 >/dev/null 2>&1 &
server_pid=$!
sleep 0.5

# Receiver-side goodput of one run, in Gbit/s; "$@" adds iperf3 options (-R).
measure() {
  ip netns exec "$a" timeout $((seconds + 20)) iperf3 -c 10.77.250.2 -t "$seconds" -f m "$@" 2>&1 |
    awk '/receiver/ { for (i = 1; i <= NF; i++) if ($i == "Mbits/sec") { printf "%.3f\n", $(i - 1) / 1000; exit } }'
}
# The smoothed RTT (ms) that the sender's TCP sees halfway through a forward run: the queue the
# path builds under load, beside the run's rate. Of the run's connections, the one that sent most.
loaded_rtt() {
  sleep "$(awk -v s="$seconds" 'BEGIN { print s / 2 + 0.5 }')"
  ip netns exec "$a" ss -tin dst 10.77.250.2 2>/dev/null | awk '
    /bytes_sent:/ {
      sent = 0; rtt = 0
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^bytes_sent:/) sent = substr($i, 12) + 0
        if ($i ~ /^rtt:/) { split(substr($i, 5), r, "/"); rtt = r[1] }
      }
      if (sent >= most) { most = sent; best = rtt }
    }
    END { print best + 0 }'
}
offloads() {
  ip netns exec "$a" ethtool -K lwb0 tso "$1" gso "$1" gro "$1" tx "$1" rx "$1" sg "$1" >/dev/null 2>&1 || true
  ip netns exec "$b" ethtool -K lwb1 tso "$1" gso "$1" gro "$1" tx "$1" rx "$1" sg "$1" >/dev/null 2>&1 || true
}
gro() {
  ip netns exec "$a" ethtool -K lwb0 gro "$1" >/dev/null 2>&1 || true
  ip netns exec "$b" ethtool -K lwb1 gro "$1" >/dev/null 2>&1 || true
}
# User plus system CPU time of a process so far, in clock ticks.
ticks() { awk '{ print $14 + $15 }' /proc/"$1"/stat; }
ratio() { awk -v y="$1" -v x="$2" 'BEGIN { printf "%.3f\n", (x > 0 ? y / x : 0) }'; }

# Each emulated run leaves its figure in `gbps` and adds its CPU ticks and gigabytes carried to the
# totals (not in a subshell, so that the totals stay).
daemon_ticks=0
client_ticks=0
gigabytes=0
gbps=""
measure_emulated() {
  local d0 c0
  d0=$(ticks "$daemon_pid")
  c0=$(ticks "$runner_pid")
  gbps=$(measure "$@")
  daemon_ticks=$((daemon_ticks + $(ticks "$daemon_pid") - d0))
  client_ticks=$((client_ticks + $(ticks "$runner_pid") - c0))
  gigabytes=$(awk -v t="$gigabytes" -v g="${gbps:-0}" -v s="$seconds" 'BEGIN { print t + g * s / 8 }')
}

loaded_rtt >"$tmp/direct_rtt" &
direct=$(measure)
wait $!
direct_reverse=$(measure -R)
offloads off
direct_nooffload=$(measure)
offloads on
gro on
direct_gro=$(measure)
direct_reverse_gro=$(measure -R)
gro off

daemon_args=(--netns "$a" --socket "$socket" "${bench_daemon_parameters[@]}")
[ -n "${TSRDRV_BINARY:-}" ] && daemon_args+=(--binary "$TSRDRV_BINARY")
daemon_pid=$("$top/scripts/tsrdrv-start" "${daemon_args[@]}" | tail -n 1)
cat >"$tmp/profile.xml" <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<simulator-profile/>
XML
ip netns exec "$a" env TSRDRV_SOCKET="$socket" "$runner_binary" --adapter lwb0 \
  -runtime:$((6 * seconds + 20)) "$tmp/profile.xml" >"$tmp/runner.log" 2>&1 &
runner_pid=$!
bench_wait_capturing "$a" "$tmp/runner.log"
if [ -n "${BENCH_CPU:-}" ]; then
  taskset -a -p -c "$BENCH_CPU" "$daemon_pid" >/dev/null
  taskset -a -p -c "$BENCH_CPU" "$runner_pid" >/dev/null
fi
loaded_rtt >"$tmp/emulated_rtt" &
measure_emulated
wait $!
emulated=$gbps
measure_emulated -R
emulated_reverse=$gbps
hz=$(getconf CLK_TCK)
daemon_cpu=$(awk -v t="$daemon_ticks" -v hz="$hz" -v g="$gigabytes" 'BEGIN { printf "%.2f\n", (g > 0 ? t / hz / g : 0) }')
client_cpu=$(awk -v t="$client_ticks" -v hz="$hz" -v g="$gigabytes" 'BEGIN { printf "%.2f\n", (g > 0 ? t / hz / g : 0) }')
gro on
emulated_gro=$(measure)
emulated_reverse_gro=$(measure -R)
gro off

echo "direct_gbps $direct"
echo "direct_reverse_gbps $direct_reverse"
echo "direct_nooffload_gbps $direct_nooffload"
echo "emulated_gbps $emulated"
echo "emulated_reverse_gbps $emulated_reverse"
echo "direct_loaded_rtt_ms $(cat "$tmp/direct_rtt")"
echo "emulated_loaded_rtt_ms $(cat "$tmp/emulated_rtt")"
echo "tsrdrv_cpu_s_per_gb $daemon_cpu"
echo "client_cpu_s_per_gb $client_cpu"
echo "direct_gro_gbps $direct_gro"
echo "direct_reverse_gro_gbps $direct_reverse_gro"
echo "emulated_gro_gbps $emulated_gro"
echo "emulated_reverse_gro_gbps $emulated_reverse_gro"
forward=$(ratio "$emulated" "$direct")
reverse=$(ratio "$emulated_reverse" "$direct_reverse")
forward_gro=$(ratio "$emulated_gro" "$direct_gro")
reverse_gro=$(ratio "$emulated_reverse_gro" "$direct_reverse_gro")
echo "ratio_forward $forward"
echo "ratio_reverse $reverse"
echo "ratio_forward_gro $forward_gro"
echo "ratio_reverse_gro $reverse_gro"
awk -v x="$forward_gro" -v y="$reverse_gro" 'BEGIN { printf "ratio_gro %.3f\n", (x < y ? x : y) }'
awk -v x="$forward" -v y="$reverse" 'BEGIN { printf "ratio %.3f\n", (x < y ? x : y) }'
