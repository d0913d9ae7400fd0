# Sourced by the end-to-end benchmarks (after they set $top, the checkout): the two namespaces of a
# run, their removal, and the wait for the emulation.

# bench_pair NS_A NS_B IF_A IF_B SUBNET: namespaces NS_A and NS_B joined by a veth pair, IF_A in
# NS_A with 10.77.SUBNET.1/24 and IF_B in NS_B with 10.77.SUBNET.2/24, everything up. The caller
# deletes the namespaces (its exit trap).
bench_pair() {
  local a=$1 b=$2 if_a=$3 if_b=$4 subnet=$5
  ip netns add "$a"
  ip netns add "$b"
  ip -n "$a" link add "$if_a" type veth peer name "$if_b" netns "$b"
  ip -n "$a" addr add "10.77.$subnet.1/24" dev "$if_a"
  ip -n "$b" addr add "10.77.$subnet.2/24" dev "$if_b"
  ip -n "$a" link set lo up
  ip -n "$b" link set lo up
  ip -n "$a" link set "$if_a" up
  ip -n "$b" link set "$if_b" up
}

# bench_remove NS_A NS_B SOCKET FOLDER: stops the daemon on SOCKET (if one runs there), deletes both
# namespaces and the run's FOLDER; for the exit trap, after the run's own processes have ended.
bench_remove() {
  "$top/scripts/tsrdrv-stop" --socket "$3" >/dev/null 2>&1 || true
  ip netns del "$1" 2>/dev/null || true
  ip netns del "$2" 2>/dev/null || true
  rm -rf "$4"
}

# bench_wait_capturing NS LOG: waits, bounded (5 s), until the runner has switched an interface of
# NS into redirect mode (its capture veth appears); otherwise prints LOG (the runner's) and exits.
bench_wait_capturing() {
  local ns=$1 log=$2 links
  for _ in $(seq 1 100); do
    # The link list is read whole first: grep -q leaving early would fail the pipe under pipefail.
    links=$(ip -n "$ns" -o link)
    [[ $links == *lwk* ]] && return 0
    sleep 0.05
  done
  cat "$log"
  echo "emulation did not start" >&2
  exit 1
}
