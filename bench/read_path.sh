#!/usr/bin/env bash
# Which socket read path costs the capture reader less per GB: batched recvmmsg (tsrdrv's today) or
# a TPACKET_V3 mapped ring, both with PACKET_VNET_HDR, under the same real traffic. An iperf3 TCP
# stream crosses a veth pair between two namespaces of its own, the sender's TSO on so that whole
# super-frames cross the veth as they reach tsrdrv's capture veth; read_path_bench reads the
# receiving end. Rounds of: no reader (the traffic's own cost), recvmmsg, tpacket_v3.
#
# Then, with pings for traffic, how long a lone frame waits for the reader on each path.
# Per run: mode, Gbit/s the reader saw, the reader's CPU seconds per GB, the iperf3 pair's and the
# whole machine's (the kernel's side of a tap runs in the traffic's softirqs, not in the reader),
# the largest frame seen, super-frames, drops, load. Last the medians per mode:
#   readpath_recvmmsg_cpu_s_per_gb X
#   readpath_tpacket_v3_cpu_s_per_gb Y
# and the pair's plus the reader's (readpath_*_total_cpu_s_per_gb): without IRQ time accounting a
# softirq's time is charged to the process it interrupted, here mostly the iperf3 pair.
# Environment: READPATH_SECONDS (5), READPATH_ROUNDS (3), READPATH_RATE (iperf3 -b, e.g. 5G: the
# same load for every mode, so that per-GB costs are compared below saturation). Needs root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/bench"
seconds=${READPATH_SECONDS:-5}
rounds=${READPATH_ROUNDS:-3}
rate=${READPATH_RATE:-}
"$top/scripts/deps"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLINKWARP_TESTS=OFF -DLINKWARP_BENCH=ON >/dev/null
cmake --build "$build" --target read_path_bench -j2 >/dev/null
bench="$build/bench/read_path_bench"

a="lwrp-$$-a"
b="lwrp-$$-b"
va="lwrp$$a"
vb="lwrp$$b"
work=$(mktemp -d)
server=""
client=""
cleanup() {
  [ -n "$client" ] && kill "$client" 2>/dev/null || true
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  [ -n "$client" ] && wait "$client" 2>/dev/null || true
  [ -n "$server" ] && wait "$server" 2>/dev/null || true
  ip netns del "$a" 2>/dev/null || true
  ip netns del "$b" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$a"
ip netns add "$b"
ip link add "$va" netns "$a" type veth peer name "$vb" netns "$b"
ip -n "$a" addr add 10.77.246.1/24 dev "$va"
ip -n "$b" addr add 10.77.246.2/24 dev "$vb"
for ns in "$a" "$b"; do ip -n "$ns" link set lo up; done
ip -n "$a" link set "$va" up
ip -n "$b" link set "$vb" up
# The sender cuts nothing: its TCP stack hands the veth whole super-frames.
ip netns exec "$a" ethtool -K "$va" tso on gso on tx on sg on >/dev/null 2>&1 || true
echo "kernel $(uname -r)"
echo "rate ${rate:-unlimited} seconds $seconds rounds $rounds"
echo "sender_offloads $(ip netns exec "$a" ethtool -k "$va" | grep -E '^(tcp-segmentation-offload|generic-segmentation-offload|tx-checksumming):' | tr -s ' \n' ' ')"
echo "receiver_offloads $(ip netns exec "$b" ethtool -k "$vb" | grep -E '^(generic-receive-offload|rx-checksumming):' | tr -s ' \n' ' ')"

ip netns exec "$b" iperf3 -s -B 10.77.246.2 -p 5201 >"$work/server.log" 2>&1 &
server=$!
ready=0
for _ in $(seq 50); do
  if ip netns exec "$b" ss -ltn 2>/dev/null | grep -q '10.77.246.2:5201'; then ready=1; break; fi
  sleep 0.1
done
[ "$ready" = 1 ] || { echo "iperf3 server did not start" >&2; exit 1; }

# One run: the reader's window opens a second after the stream starts (past slow start) and
# closes before it ends.
run() {
  local mode=$1 n=$2 out="$work/run$n.txt"
  ip netns exec "$a" iperf3 -c 10.77.246.2 -p 5201 -t $((seconds + 2)) ${rate:+-b "$rate"} --connect-timeout 3000 >"$work/client$n.log" 2>&1 &
  client=$!
  sleep 1
  timeout $((seconds + 20)) ip netns exec "$b" "$bench" --interface "$vb" --mode "$mode" --seconds "$seconds" \
    --watch "$server" --watch "$client" >"$out"
  for _ in $(seq 150); do kill -0 "$client" 2>/dev/null || break; sleep 0.1; done
  kill "$client" 2>/dev/null || true
  wait "$client" 2>/dev/null || true
  client=""
  local load
  load=$(cut -d' ' -f1 /proc/loadavg)
  get() { awk -v k="$1" '$1 == k { print $2 }' "$out"; }
  local reader iperf machine gbps total
  reader=$(get cpu_s_per_gb)
  iperf=$(get watched_cpu_s_per_gb)
  machine=$(get machine_cpu_s_per_gb)
  gbps=$(get gbps)
  total=$(awk -v r="$reader" -v i="$iperf" 'BEGIN { printf "%.4f", r + i }')
  grep -E '^tpacket_v3_vnet_hdr' "$out" || true
  echo "run $n mode $mode gbps $gbps reader_cpu_s_per_gb $reader iperf3_cpu_s_per_gb $iperf" \
    "total_cpu_s_per_gb $total" \
    "machine_cpu_s_per_gb $machine max_frame_bytes $(get max_frame_bytes) frames $(get frames)" \
    "super_frames $(get super_frames) gso_size $(get gso_size_min)-$(get gso_size_max) truncated $(get truncated)" \
    "vnet_checked $(get vnet_checked) vnet_mismatch $(get vnet_mismatch) drops $(get drops) load1 $load"
  echo "$mode $gbps $reader $iperf $machine $total" >>"$work/figures"
}

n=0
for _ in $(seq "$rounds"); do
  for mode in none recvmmsg tpacket_v3; do
    n=$((n + 1))
    run "$mode" "$n"
  done
done
echo "uptime $(uptime)"

# How long a lone frame waits for the reader: pings every 10 ms, the delay from the kernel's time
# stamp to the reader's look, per frame. A ring hands a block over when it fills or when its retire
# timer fires; a socket wakes its reader per frame.
delay_run() {
  local mode=$1 out="$work/delay_$1_$2.txt"
  ip netns exec "$a" ping -q -c $((seconds * 100 + 100)) -i 0.01 -W 1 10.77.246.2 >/dev/null 2>&1 &
  client=$!
  sleep 0.3
  timeout $((seconds + 20)) ip netns exec "$b" "$bench" --interface "$vb" --mode "$mode" --seconds "$seconds" --delay >"$out"
  kill "$client" 2>/dev/null || true
  wait "$client" 2>/dev/null || true
  client=""
  get() { awk -v k="$1" '$1 == k { print $2 }' "$out"; }
  echo "delay_run $2 mode $mode frames $(get delay_frames) median_us $(get delay_median_us) p99_us $(get delay_p99_us)" \
    "max_us $(get delay_max_us) load1 $(cut -d' ' -f1 /proc/loadavg)"
  echo "$mode $(get delay_median_us) $(get delay_p99_us)" >>"$work/delays"
}
for round in $(seq "$rounds"); do
  for mode in recvmmsg tpacket_v3; do delay_run "$mode" "$round"; done
done
echo "uptime $(uptime)"

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
col() { awk -v m="$1" -v c="$2" '$1 == m { print $c }' "${3:-$work/figures}" | median; }
for mode in none recvmmsg tpacket_v3; do
  echo "readpath_${mode}_gbps $(col "$mode" 2)"
  echo "readpath_${mode}_iperf3_cpu_s_per_gb $(col "$mode" 4)"
  echo "readpath_${mode}_machine_cpu_s_per_gb $(col "$mode" 5)"
  echo "readpath_${mode}_total_cpu_s_per_gb $(col "$mode" 6)"
done
for mode in recvmmsg tpacket_v3; do
  echo "readpath_${mode}_delay_median_us $(col "$mode" 2 "$work/delays")"
  echo "readpath_${mode}_delay_p99_us $(col "$mode" 3 "$work/delays")"
done
echo "readpath_recvmmsg_cpu_s_per_gb $(col recvmmsg 3)"
echo "readpath_tpacket_v3_cpu_s_per_gb $(col tpacket_v3 3)"
