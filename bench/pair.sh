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

# bench_remove NS_A NS_B SOCKET FOLDER: stops the daemon on SOCKET (if one runs there), lets go of
# the wake-up limit (bench_wake_latency), deletes both namespaces and the run's FOLDER; for the exit
# trap, after the run's own processes have ended.
bench_remove() {
  "$top/scripts/tsrdrv-stop" --socket "$3" >/dev/null 2>&1 || true
  if [ -n "$bench_wake_holder" ]; then
    kill "$bench_wake_holder" 2>/dev/null || true
    wait "$bench_wake_holder" 2>/dev/null || true
    bench_wake_holder=""
  fi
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

# bench_wake_latency FOLDER: from here to bench_remove the run holds the limit on processors' wake-up
# time that tsrdrv holds while it intercepts ("WakeLatency" in its parameters): $BENCH_WAKE_LATENCY
# microseconds, by default 0 as the daemon's own default, or "off" for none. So the direct figures
# and those through the daemon come from processors that wake alike, and each ratio or added time is
# the emulation's own. Prints wake_latency_us and sets bench_daemon_parameters, the daemon's
# --parameters option that gives it the same limit (a file in FOLDER).
bench_wake_holder=""
bench_wake_latency() {
  local folder=$1 value=${BENCH_WAKE_LATENCY:-0} bytes
  if [ "$value" = off ]; then
    echo "WakeLatency=4294967295" >"$folder/parameters"
  else
    if ! [[ $value =~ ^[0-9]{1,10}$ ]] || [ "$value" -gt 2000000000 ]; then
      echo "BENCH_WAKE_LATENCY: microseconds up to 2000000000, or off" >&2
      exit 2
    fi
    [ -w /dev/cpu_dma_latency ] || { echo "cannot write /dev/cpu_dma_latency (run as root)" >&2; exit 1; }
    echo "WakeLatency=$value" >"$folder/parameters"
    # Four bytes are read as a binary number, any other length as hexadecimal text; the limit holds
    # while the holder keeps the device open.
    bytes=$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((value & 255)) $((value >> 8 & 255)) $((value >> 16 & 255)) \
      $((value >> 24 & 255)))
    (exec 9>/dev/cpu_dma_latency && printf "$bytes" >&9 && exec sleep 100000) &
    bench_wake_holder=$!
    # Reading the device gives the limit in force, the least of all held.
    local taken=1
    for _ in $(seq 1 100); do
      [ "$(od -An -tu4 -N4 /dev/cpu_dma_latency | tr -d ' ')" -le "$value" ] && { taken=0; break; }
      sleep 0.01
    done
    [ "$taken" -eq 0 ] || { echo "the wake-up limit of $value us did not take effect" >&2; exit 1; }
  fi
  bench_daemon_parameters=(--parameters "$folder/parameters")
  echo "wake_latency_us $value"
}
