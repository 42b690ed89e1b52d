#!/usr/bin/env bash
# DNS through a kernel-TUN engine: dnsperf at 100.100.100.100, where the
# engine's DNS answerer takes the queries from its TUN and forwards them to
# an unbound that stands for the node's DNS stub, beside dnsperf straight at
# that unbound, in alternating rounds of the same run. The engine runs on
# CORE, unbound on the next core, dnsperf on KM_LOAD_CPUS (default the two
# cores before CORE). Everything runs in a network namespace of its own with
# only lo and its own "/etc/resolv.conf", which the engine rewrites.
#
#   bench/engine_dns.sh BUILD_DIR [SECONDS] [CORE]
#
# The p99 latency is taken at a fixed offered rate (KM_P99_RATE queries/s,
# default 20,000).
set -euo pipefail
build=$1 secs=${2:-10} core=${3:-13}
. "$(dirname "$0")/netns.sh"
bench_netns kmedns "$core"
others=${KM_LOAD_CPUS:-$((core - 2)),$((core - 1))}
# The namespace's own resolver file, bind-mounted by `ip netns exec`, so
# that the engine never touches the host's.
mkdir -p "/etc/netns/$P"
echo 'nameserver 127.0.0.1' >"/etc/netns/$P/resolv.conf"
cleanup() {
  bench_netns_cleanup
  rm -rf "/etc/netns/$P"
}
trap cleanup EXIT

names=100
: >"$RUN/q"
: >"$RUN/local"
for i in $(seq "$names"); do
  echo "n$i.corp.example A" >>"$RUN/q"
  echo "  local-data: \"n$i.corp.example. 300 IN A 10.0.0.$((i % 250 + 1))\"" >>"$RUN/local"
done

core=$((core + 1)) bench_unbound "$RUN/local" n1.corp.example
bench_start engine.log ready "$build/bench/engine_dns_node" --tun kmdns0 --resolver 127.0.0.1:5353
engine_pid=$started
for _ in $(seq 100); do
  ip netns exec "$P" dig @100.100.100.100 +time=1 +tries=1 +short n1.corp.example A | grep -q . && break
  sleep 0.1
done

rate=${KM_P99_RATE:-20000}
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $names names; engine core $core, unbound core $((core + 1)), dnsperf on $others"
report() {
  echo "$1: $qps queries/s over ${secs} s wall, $cpu s CPU of $2 ($per us per query);" \
    "latency avg min max stddev (s): $lat; p99 at $rate/s (s): $p99 over $p99_count answers; lost $lost; codes$codes"
}
for round in 1 2; do
  dnsperf_server=100.100.100.100 bench_dnsperf engine "$engine_pid" 53 "$RUN/q" "$rate"
  report "round $round through the engine" engine
  bench_dnsperf unbound "$unbound_pid" 5353 "$RUN/q" "$rate"
  report "round $round straight at unbound" unbound
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
