#!/usr/bin/env bash
# The ACME DNS-01 challenge zone server under a dnsperf load, side by side in
# the same run with unbound answering the same names from local data:
# (a) TXT queries for known labels (each one count query on the read pool),
# (b) names outside the zone. Both servers are pinned to the same core in
# turn; dnsperf runs on the other cores. Everything runs in a network
# namespace of its own with only lo.
#
# Each load runs twice per server: as fast as dnsperf can (queries/s, with
# 8 clients of up to 200 queries in flight each), then at the aimed rate
# (40,000 and 150,000 queries/s) for the p99 latency at that rate.
#
#   bench/acmedns.sh BUILD_DIR [SECONDS] [CORE] [ZONES]
#
# KM_SERVER_ARGS adds flags to the server's command line ("--threads 1").
set -euo pipefail
build=$1 secs=${2:-10} core=${3:-2} zones=${4:-1000}
server=$build/bench/acmedns_zone_server
. "$(dirname "$0")/netns.sh"
bench_netns kmacb "$core"

ip netns exec "$P" taskset -c "$core" "$server" --listen 127.0.0.1:5300 --zones "$zones" \
  --known "$RUN/known" --outside "$RUN/outside" --unbound "$RUN/local" ${KM_SERVER_ARGS:-} >"$RUN/server.log" 2>&1 &
PIDS+=($!)
server_pid=$!
for _ in $(seq 300); do grep -qs listening "$RUN/server.log" && break; sleep 0.1; done
grep -q listening "$RUN/server.log" || { cat "$RUN/server.log"; exit 1; }

{
  printf 'server:\n  username: ""\n  chroot: ""\n  directory: "%s"\n  pidfile: ""\n  use-syslog: no\n' "$RUN"
  printf '  interface: 127.0.0.1@5353\n  num-threads: 1\n  module-config: "iterator"\n  local-zone: "." static\n'
  printf '  so-reuseport: no\n  verbosity: 0\n'
  cat "$RUN/local"
  printf 'remote-control:\n  control-enable: no\n'
} >"$RUN/unbound.conf"
ip netns exec "$P" taskset -c "$core" unbound -d -c "$RUN/unbound.conf" >"$RUN/unbound.log" 2>&1 &
PIDS+=($!)
unbound_pid=$!
for _ in $(seq 100); do
  ip netns exec "$P" dig @127.0.0.1 -p 5353 +time=1 +tries=1 +short "$(head -1 "$RUN/known" | cut -d' ' -f1)" TXT |
    grep -q . && break
  sleep 0.1
done

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $zones zones; server core $core; $(head -1 "$RUN/server.log")"
declare -A rate=([known]=40000 [outside]=150000)
declare -A pid_of=([acmedns]=$server_pid [unbound]=$unbound_pid)
for load in known outside; do
  for target in acmedns:5300 unbound:5353; do
    name=${target%%:*} port=${target##*:}
    cpu0=$(cpu_secs "${pid_of[$name]}")
    ip netns exec "$P" taskset -c "$others" dnsperf -s 127.0.0.1 -p "$port" -d "$RUN/$load" -l "$secs" -c 8 -T 2 \
      -q 200 -S 0 >"$RUN/$name.perf" 2>&1 || true
    cpu=$(awk -v a="$cpu0" -v b="$(cpu_secs "${pid_of[$name]}")" 'BEGIN {printf "%.2f", b - a}')
    qps=$(awk '/Queries per second/{print $4}' "$RUN/$name.perf")
    lat=$(awk '/Average Latency/{print $4, $6, $8}' "$RUN/$name.perf" | tr -d ',()')
    lost=$(awk '/Queries lost/{print $3}' "$RUN/$name.perf")
    codes=$(awk '/Response codes/{$1=$2=""; print}' "$RUN/$name.perf")
    # dnsperf prints no percentiles: a shorter verbose pass at the aimed
    # rate gives every reply's latency.
    p99=$(ip netns exec "$P" taskset -c "$others" dnsperf -s 127.0.0.1 -p "$port" -d "$RUN/$load" -l 3 -c 8 -T 2 \
      -q 200 -Q "${rate[$load]}" -v 2>/dev/null | awk '/^>/ {print $NF}' | sort -g |
      awk '{v[NR] = $1} END {if (NR) printf "%.6f", v[int(NR * 0.99)]}')
    echo "$load $name: $qps queries/s, $cpu s CPU in ${secs} s; latency avg min max (s): $lat; lost $lost;$codes;" \
      "p99 at ${rate[$load]}/s: $p99 s"
  done
done
