#!/usr/bin/env bash
# Relay figures: our relay server pinned to one core, bench/relay_load's
# clients in another process on other cores, in a network namespace of its
# own with only lo. Prints the raw seal-plus-open rate measured on the
# server's core, relayed throughput at 1,280 and 128 bytes, the round trip
# at 1,000 datagrams a second, set-ups per second, and the resident growth
# and idle CPU of 10,000 idle clients.
#
#   bench/relay.sh BUILD_DIR [SERVER_CORE] [LOAD_CORES] [IDLE_CLIENTS]
set -euo pipefail
build=$1 core=${2:-2} load=${3:-} idle=${4:-10000}
bin=$build/bench/relay_load
[ "$(id -u)" = 0 ] || { echo "relay.sh: needs root for its namespace: skipped"; exit 0; }
. "$(dirname "$0")/netns.sh"
bench_netns kmrelay "$core"
load=${load:-$others}

bench_start server.log listening "$bin" serve 127.0.0.1:0 "$RUN/cert"
server_pid=$started
read -r _ addr pin < <(grep listening "$RUN/server.log")
grep seal "$RUN/server.log"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); server on core $core, clients on $load"
run() { ip netns exec "$P" taskset -c "$load" "$bin" "$1" "$addr" "$pin" "${@:2}"; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$server_pid/status"; }

cpu0=$(cpu_secs "$server_pid")
run flood 1280 5 4
run flood 128 5 4
cpu1=$(cpu_secs "$server_pid")
echo "server CPU during both floods: $(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN {printf "%.2f", b - a}') s in about 12 s"
run rtt 1000 5
cpu0=$(cpu_secs "$server_pid")
run setup 3000 64
echo "server CPU for the set-ups: $(awk -v a="$cpu0" -v b="$(cpu_secs "$server_pid")" 'BEGIN {printf "%.2f", b - a}') s"

before=$(rss_kib)
ip netns exec "$P" taskset -c "$load" "$bin" idle "$addr" "$pin" "$idle" 40 >"$RUN/idle.log" 2>&1 &
idle_pid=$!
PIDS+=("$idle_pid")
for _ in $(seq 1200); do grep -qs ready "$RUN/idle.log" && break; sleep 0.1; done
grep -q ready "$RUN/idle.log" || { cat "$RUN/idle.log" >&2; exit 1; }
sleep 6  # past a sweep, so that quiet clients gave their read buffers back
after=$(rss_kib)
cpu0=$(cpu_secs "$server_pid")
sleep 20
cpu1=$(cpu_secs "$server_pid")
awk -v n="$idle" -v a="$before" -v b="$after" -v c0="$cpu0" -v c1="$cpu1" 'BEGIN {
  printf "idle clients %d: resident %d -> %d KiB, %.2f KiB each; idle CPU %.2f %% of a core over 20 s\n",
    n, a, b, (b - a) / n, (c1 - c0) / 20 * 100 }'
wait "$idle_pid" || true
