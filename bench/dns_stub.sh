#!/usr/bin/env bash
# The node's DNS stub under a dnsperf load of cached names, side by side in
# the same run with unbound answering the same names from local data
# (num-threads 1), in alternating rounds. Both are pinned to the same core;
# dnsperf runs on KM_LOAD_CPUS (default: the next core). Then the stub with
# every question a miss, against a source that answers after 1 ms.
# Everything runs in a network namespace of its own with only lo.
#
#   bench/dns_stub.sh BUILD_DIR [SECONDS] [CORE]
#
# The p99 latency is taken at a fixed offered rate (KM_P99_RATE queries/s,
# default 50,000), not while dnsperf saturates the server. The cache hit
# itself (time and allocations per answer) is the microbenchmark
# BUILD_DIR/bench/dns_stub_bench.
set -euo pipefail
build=$1 secs=${2:-10} core=${3:-11}
bench=$build/bench/dns_stub_bench
. "$(dirname "$0")/netns.sh"
bench_netns kmstub "$core"
others=${KM_LOAD_CPUS:-$((core + 1))}

names=100
: >"$RUN/q"
: >"$RUN/local"
for i in $(seq "$names"); do
  echo "n$i.corp.example A" >>"$RUN/q"
  for j in 1 2 3 4; do echo "  local-data: \"n$i.corp.example. 300 IN A 10.0.0.$j\"" >>"$RUN/local"; done
done
# Misses: many names, so that few questions share a flight.
for i in $(seq 20000); do echo "m$i.corp.example A"; done >"$RUN/miss"

life=$((secs * 6 + 60))
bench_start stub.log listening "$bench" --serve "$life"
stub_pid=$started
stub_port=$(awk '/listening/{print $2}' "$RUN/stub.log")
bench_start miss.log listening "$bench" --serve-miss "$life"
miss_pid=$started
miss_port=$(awk '/listening/{print $2}' "$RUN/miss.log")
bench_unbound "$RUN/local" n1.corp.example
# Every name once, so that the stub's rounds are all cache hits.
ip netns exec "$P" dnsperf -s 127.0.0.1 -p "$stub_port" -d "$RUN/q" -n 1 >/dev/null 2>&1 || true

rate=${KM_P99_RATE:-50000}
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $names cached names; server core $core; dnsperf on $others"
report() {
  echo "$1: $qps queries/s over ${secs} s wall, $cpu s CPU ($per us CPU per query);" \
    "latency avg min max stddev (s): $lat; p99 at $rate/s (s): $p99 over $p99_count answers; lost $lost; codes$codes"
}
for round in 1 2; do
  bench_dnsperf stub "$stub_pid" "$stub_port" "$RUN/q" "$rate"
  report "round $round stub"
  bench_dnsperf unbound "$unbound_pid" 5353 "$RUN/q" "$rate"
  report "round $round unbound"
done
rate=${KM_MISS_RATE:-5000}
bench_dnsperf miss "$miss_pid" "$miss_port" "$RUN/miss" "$rate"
report "misses (source 1 ms)"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
