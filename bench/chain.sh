#!/usr/bin/env bash
# Where the time of one frame goes through tsrdrv + linkwarp-run with nothing enabled: pings from
# one namespace of our own to the other, traced with the kernel's scheduler and network
# tracepoints (perf record), step by step for each ping.
#
# Outgoing (the echo request, from its capture to the wire):
#   capture_to_loop   captured on the capture veth -> the frame loop runs
#   loop_to_reader    -> the client's reader is woken (the loop read the frame and queued it)
#   reader_to_request -> the reader's send request (ring read, engine, send area written)
#   request_to_wire   -> the frame loop injects it on the interface
#   outgoing          capture to wire
# Incoming (the echo reply, from its capture to the host's stack): incoming.
# Prints each ping's steps, then the median and the largest of each, in microseconds.
#
# Environment: BENCH_PINGS (default 20), BENCH_INTERVAL (seconds between pings, default 0.1: an
# idle path, whose caches the other work of the machine cools between frames); TSRDRV_BINARY and
# LINKWARP_RUN_BINARY to measure other builds (then nothing is built); BENCH_TRACE=FILE also traces
# every system call and keeps the whole trace, as `perf script` prints it, in FILE (perf's own
# events left out): the steps between the ones above. Tracing them slows each step a little.
# BENCH_WAKE_LATENCY (microseconds, or off; default 0, as tsrdrv's "WakeLatency"): the limit on
# processors' wake-up time that the whole run holds, printed first (bench/pair.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/pair.sh"
build="$top/build/release"
"$top/scripts/deps"
runner_binary=${LINKWARP_RUN_BINARY:-}
if [ -z "${TSRDRV_BINARY:-}" ] || [ -z "$runner_binary" ]; then
  cmake -S "$top" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target tsrdrv linkwarp-run -j2 >/dev/null
fi
runner_binary=${runner_binary:-$build/runner/linkwarp-run}
pings=${BENCH_PINGS:-20}
interval=${BENCH_INTERVAL:-0.1}

a="lwchain-$$-a"
b="lwchain-$$-b"
tmp=$(mktemp -d /tmp/chain.XXXXXX)
socket="$tmp/TSRDRV.sock"
runner_pid=""

cleanup() {
  [ -n "$runner_pid" ] && kill -INT "$runner_pid" 2>/dev/null && wait "$runner_pid" 2>/dev/null || true
  bench_remove "$a" "$b" "$socket" "$tmp"
}
trap cleanup EXIT INT TERM

bench_pair "$a" "$b" lwc0 lwc1 253
bench_wake_latency "$tmp"
# The neighbour is resolved before the emulation starts.
ip netns exec "$a" ping -c 2 -i 0.2 -q 10.77.253.2 >/dev/null

daemon_args=(--netns "$a" --socket "$socket" "${bench_daemon_parameters[@]}")
[ -n "${TSRDRV_BINARY:-}" ] && daemon_args+=(--binary "$TSRDRV_BINARY")
"$top/scripts/tsrdrv-start" "${daemon_args[@]}" >/dev/null
cat >"$tmp/profile.xml" <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<simulator-profile/>
XML
runtime=$(awk -v n="$pings" -v i="$interval" 'BEGIN { printf "%d", n * i + 30 }')
ip netns exec "$a" env TSRDRV_SOCKET="$socket" "$runner_binary" --adapter lwc0 -runtime:"$runtime" \
  "$tmp/profile.xml" >"$tmp/runner.log" 2>&1 &
runner_pid=$!
bench_wait_capturing "$a" "$tmp/runner.log"
ip netns exec "$a" ping -c 3 -i 0.2 -q 10.77.253.2 >/dev/null

events=net:net_dev_queue,net:netif_receive_skb,sched:sched_wakeup,sched:sched_switch,syscalls:sys_enter_sendmsg
[ -n "${BENCH_TRACE:-}" ] && events="$events,raw_syscalls:sys_enter,raw_syscalls:sys_exit"
perf record -q -a -o "$tmp/trace.data" -e "$events" \
  -- ip netns exec "$a" ping -c "$pings" -i "$interval" -W 2 -q 10.77.253.2 >/dev/null 2>&1
perf script -i "$tmp/trace.data" 2>/dev/null >"$tmp/trace.txt"
if [ -n "${BENCH_TRACE:-}" ]; then grep -v '^ *perf ' "$tmp/trace.txt" >"$BENCH_TRACE" || true; fi

# Each ping starts where the ping process queues its request on the capture link (lwk*); its steps
# are the first events of each kind after the one before.
awk '
function micro(from, to) { return (from > 0 && to > 0) ? int((to - from) * 1e6 + 0.5) : -1 }
function finish(   i) {
  if (start == 0) return
  value["capture_to_loop"] = micro(cap, loop)
  value["loop_to_reader"] = micro(loop, reader)
  value["reader_to_request"] = micro(reader, request)
  value["request_to_wire"] = micro(request, wire)
  value["outgoing"] = micro(cap, wire)
  value["incoming"] = micro(cap2, up)
  line = "ping"
  for (i = 1; i <= nsteps; i++) {
    line = line " " steps[i] " " value[steps[i]]
    if (value[steps[i]] >= 0) { count[steps[i]]++; seen[steps[i], count[steps[i]]] = value[steps[i]] }
  }
  print line
  start = cap = loop = reader = request = wire = back = cap2 = up = 0
}
function median(name,   n, i, j, t, v) {
  n = count[name]
  if (n == 0) return -1
  for (i = 1; i <= n; i++) v[i] = seen[name, i]
  for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
  biggest[name] = v[n]
  return v[int((n + 1) / 2)]
}
BEGIN { nsteps = split("capture_to_loop loop_to_reader reader_to_request request_to_wire outgoing incoming", steps, " ") }
{
  if (!match($0, /\[[0-9]+\] +[0-9.]+:/)) next
  stamp = substr($0, RSTART, RLENGTH); sub(/^\[[0-9]+\] +/, "", stamp); sub(/:$/, "", stamp); t = stamp + 0
  comm = $1
  if (comm == "ping" && /net:net_dev_queue/ && /dev=lwk/) { finish(); start = t; next }
  if (start == 0) next
  if (cap == 0) { if (/net:netif_receive_skb/ && /dev=lwu/) cap = t; next }
  if (loop == 0 && /sched:sched_switch/ && /next_comm=tsrdrv/) loop = t
  if (reader == 0 && /sched:sched_wakeup/ && /comm=TNormalThread/) reader = t
  if (request == 0 && comm == "TNormalThread" && /sys_enter_sendmsg/) request = t
  if (wire == 0 && comm == "tsrdrv" && /net:net_dev_queue/ && /dev=lwc0/) { wire = t; next }
  if (wire == 0) next
  if (back == 0) { if (/net:netif_receive_skb/ && /dev=lwc0/) back = t; next }
  if (cap2 == 0) { if (/net:netif_receive_skb/ && /dev=lwu/) cap2 = t; next }
  if (up == 0 && comm == "tsrdrv" && /net:netif_receive_skb/ && /dev=lwc0/) up = t
}
END {
  finish()
  for (i = 1; i <= nsteps; i++) {
    m = median(steps[i])
    printf "%s_median_us %d\n%s_max_us %d\n", steps[i], m, steps[i], biggest[steps[i]]
  }
}' "$tmp/trace.txt"
