#!/usr/bin/env bash
# The node relay's resident memory per idle client: the relay standalone
# (bench/dataplane_relay_bench relay-serve, admitting exactly the clients'
# keys) pinned to one core, and CLIENTS idle clients of platform/relay held
# by bench/relay_load in another process on other cores, in a network
# namespace of its own with only lo. Prints the relay's resident size
# before the clients, with them after a sweep of the quiet ones' buffers,
# the growth per client, and the relay's idle CPU.
#
#   bench/dataplane_relay.sh BUILD_DIR [RELAY_CORE] [LOAD_CORES] [CLIENTS]
set -euo pipefail
build=$1 core=${2:-11} load=${3:-} clients=${4:-1000}
relay_bin=$build/bench/dataplane_relay_bench
load_bin=$build/bench/relay_load
[ "$(id -u)" = 0 ] || { echo "dataplane_relay.sh: needs root for its namespace: skipped"; exit 0; }
. "$(dirname "$0")/netns.sh"
bench_netns kmdrel "$core"
load=${load:-$others}

"$relay_bin" relay-keys "$clients" "$RUN/private" "$RUN/public"
bench_start relay.log "^listening " "$relay_bin" relay-serve "$RUN/relay" 127.0.0.1 127.0.0.1:0 127.0.0.1:0 "$RUN/public"
relay_pid=$started
read -r _ addr pin < <(grep "^listening " "$RUN/relay.log")
grep "^admitting " "$RUN/relay.log"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); relay on core $core, clients on $load"
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$relay_pid/status"; }

before=$(rss_kib)
ip netns exec "$P" taskset -c "$load" "$load_bin" idle "$addr" "$pin" "$clients" 40 "$RUN/private" >"$RUN/idle.log" 2>&1 &
idle_pid=$!
PIDS+=("$idle_pid")
for _ in $(seq 1200); do grep -qs ready "$RUN/idle.log" && break; sleep 0.1; done
grep -q ready "$RUN/idle.log" || { cat "$RUN/idle.log" "$RUN/relay.log" >&2; exit 1; }
sleep 6  # past a sweep, so that quiet clients gave their read buffers back
after=$(rss_kib)
cpu0=$(cpu_secs "$relay_pid")
sleep 20
cpu1=$(cpu_secs "$relay_pid")
awk -v n="$clients" -v a="$before" -v b="$after" -v c0="$cpu0" -v c1="$cpu1" 'BEGIN {
  printf "idle clients %d: relay resident %d -> %d KiB, %.2f KiB each; idle CPU %.2f %% of a core over 20 s\n",
    n, a, b, (b - a) / n, (c1 - c0) / 20 * 100 }'
refused=$(grep -c "refused" "$RUN/relay.log" || true)
echo "refusals logged: $refused"
wait "$idle_pid" || true
