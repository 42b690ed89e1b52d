#!/usr/bin/env bash
# The mesh DNS front under a dnsperf load of mesh names (A, AAAA, blocked,
# NXDOMAIN) of a 1,000-device organisation, side by side in the same run
# with unbound answering the same names from local data. Both servers are
# pinned to the same core in turn; dnsperf runs on other cores. Everything
# runs in a network namespace of its own with only lo.
#
# The filtered front is the same front with the organisation subscribed to
# two filter lists of 1,000,000 names each (KM_FILTER_NAMES overrides the
# count; 0 leaves it out), measured in the same run: every answer then asks
# both lists.
#
#   bench/dns_front.sh BUILD_DIR [SECONDS] [CORE]
#
# The p99 latency is taken at a fixed offered rate (KM_P99_RATE queries/s,
# default 150,000), not while dnsperf saturates the server: a saturating
# load measures the queue dnsperf builds, not the server's latency.
#
# KM_FRONT_ARGS adds flags to the front's command line (for example
# "--udp-loops 1 --udp-batch 1" to compare with one reply per send).
set -euo pipefail
build=$1 secs=${2:-10} core=${3:-2}
front=$build/internal/dnssrv/km-dns-front
. "$(dirname "$0")/netns.sh"
bench_netns kmdnsb "$core"

bench_start front.log listening "$front" --synth 1000 --listen 127.0.0.1:5300 \
  --queries "$RUN/q" --unbound "$RUN/local" ${KM_FRONT_ARGS:-}
front_pid=$started
targets=(front:5300 unbound:5353)
filtered_pid=
if [ "${KM_FILTER_NAMES:-1000000}" != 0 ]; then
  bench_start filtered.log listening "$front" --synth 1000 --listen 127.0.0.1:5302 \
    --filter-names "${KM_FILTER_NAMES:-1000000}" --workers 2 ${KM_FRONT_ARGS:-}
  filtered_pid=$started
  targets=(front:5300 filtered:5302 unbound:5353)
fi
bench_unbound "$RUN/local" "$(head -1 "$RUN/q" | cut -d' ' -f1)"

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $(wc -l <"$RUN/q") query lines; server core $core"
declare -A pid_of=([front]=$front_pid [filtered]=$filtered_pid [unbound]=$unbound_pid)
for target in "${targets[@]}"; do
  name=${target%%:*} port=${target##*:}
  bench_dnsperf "$name" "${pid_of[$name]}" "$port" "$RUN/q" "${KM_P99_RATE:-150000}"
  echo "$name: $qps queries/s over ${secs} s wall, $cpu s CPU ($per us CPU per query);" \
    "latency avg min max stddev (s): $lat; p99 at ${KM_P99_RATE:-150000}/s (s): $p99 over $p99_count answers;" \
    "lost $lost"
done
