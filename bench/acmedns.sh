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

bench_start server.log listening "$server" --listen 127.0.0.1:5300 --zones "$zones" \
  --known "$RUN/known" --outside "$RUN/outside" --unbound "$RUN/local" ${KM_SERVER_ARGS:-}
server_pid=$started
bench_unbound "$RUN/local" "$(head -1 "$RUN/known" | cut -d' ' -f1)" TXT

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $zones zones; server core $core; $(head -1 "$RUN/server.log")"
declare -A rate=([known]=40000 [outside]=150000)
declare -A pid_of=([acmedns]=$server_pid [unbound]=$unbound_pid)
for load in known outside; do
  for target in acmedns:5300 unbound:5353; do
    name=${target%%:*} port=${target##*:}
    bench_dnsperf "$name" "${pid_of[$name]}" "$port" "$RUN/$load" "${rate[$load]}"
    echo "$load $name: $qps queries/s, $cpu s CPU in ${secs} s ($per us CPU per query);" \
      "latency avg min max stddev (s): $lat; lost $lost;$codes; p99 at ${rate[$load]}/s: $p99 s"
  done
done
