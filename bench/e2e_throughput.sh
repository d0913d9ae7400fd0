#!/usr/bin/env bash
# iperf3 TCP throughput over a veth pair between two namespaces of our own: directly (default
# offloads), directly with the veth's offloads off, and through tsrdrv + linkwarp-run with nothing
# enabled. Prints last: direct_gbps, direct_nooffload_gbps, emulated_gbps, ratio (emulated/direct).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps"
build="$top/build/release"
cmake -S "$top" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target tsrdrv linkwarp-run -j2 >/dev/null

seconds=5
a="lwbench-$$-a"
b="lwbench-$$-b"
tmp=$(mktemp -d /tmp/e2e_throughput.XXXXXX)
socket="$tmp/TSRDRV.sock"
runner_pid=""
server_pid=""

cleanup() {
  [ -n "$runner_pid" ] && kill -INT "$runner_pid" 2>/dev/null && wait "$runner_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  "$top/scripts/tsrdrv-stop" --socket "$socket" >/dev/null 2>&1 || true
  ip netns del "$a" 2>/dev/null || true
  ip netns del "$b" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

ip netns add "$a"
ip netns add "$b"
ip -n "$a" link add lwb0 type veth peer name lwb1 netns "$b"
ip -n "$a" addr add 10.77.250.1/24 dev lwb0
ip -n "$b" addr add 10.77.250.2/24 dev lwb1
ip -n "$a" link set lo up
ip -n "$b" link set lo up
ip -n "$a" link set lwb0 up
ip -n "$b" link set lwb1 up

ip netns exec "$b" iperf3 -s -B 10.77.250.2 >/dev/null 2>&1 &
server_pid=$!
sleep 0.5

# Receiver-side goodput of one run, in Gbit/s.
measure() {
  ip netns exec "$a" timeout $((seconds + 20)) iperf3 -c 10.77.250.2 -t "$seconds" -f m 2>&1 |
    awk '/receiver/ { for (i = 1; i <= NF; i++) if ($i == "Mbits/sec") { printf "%.3f\n", $(i - 1) / 1000; exit } }'
}
offloads() {
  ip netns exec "$a" ethtool -K lwb0 tso "$1" gso "$1" gro "$1" tx "$1" rx "$1" sg "$1" >/dev/null 2>&1 || true
  ip netns exec "$b" ethtool -K lwb1 tso "$1" gso "$1" gro "$1" tx "$1" rx "$1" sg "$1" >/dev/null 2>&1 || true
}

direct=$(measure)
offloads off
direct_nooffload=$(measure)
offloads on

"$top/scripts/tsrdrv-start" --netns "$a" --socket "$socket" >/dev/null
cat >"$tmp/profile.xml" <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<simulator-profile/>
XML
ip netns exec "$a" env TSRDRV_SOCKET="$socket" "$build/runner/linkwarp-run" --adapter lwb0 \
  -runtime:$((seconds + 10)) "$tmp/profile.xml" >"$tmp/runner.log" 2>&1 &
runner_pid=$!
# Bounded wait until the runner has switched the interface into redirect mode (its capture veth).
# (The link list is read whole first: grep -q leaving early would fail the pipe under pipefail.)
capturing() { local links; links=$(ip -n "$a" -o link); [[ $links == *lwk* ]]; }
for _ in $(seq 1 100); do
  capturing && break
  sleep 0.05
done
capturing || { cat "$tmp/runner.log"; echo "emulation did not start" >&2; exit 1; }
emulated=$(measure)

echo "direct_gbps $direct"
echo "direct_nooffload_gbps $direct_nooffload"
echo "emulated_gbps $emulated"
awk -v y="$emulated" -v x="$direct" 'BEGIN { printf "ratio %.3f\n", (x > 0 ? y / x : 0) }'
