#!/usr/bin/env bash
# The mesh DNS front under a dnsperf load of mesh names (A, AAAA, blocked,
# NXDOMAIN) of a 1,000-device organisation, side by side in the same run
# with unbound answering the same names from local data. Both servers are
# pinned to the same core in turn; dnsperf runs on other cores. Everything
# runs in a network namespace of its own with only lo.
#
#   bench/dns_front.sh BUILD_DIR [SECONDS] [CORE]
#
# KM_FRONT_ARGS adds flags to the front's command line (for example
# "--udp-loops 1 --udp-batch 1" to compare with one reply per send).
set -euo pipefail
build=$1 secs=${2:-10} core=${3:-2}
front=$build/internal/dnssrv/km-dns-front
. "$(dirname "$0")/netns.sh"
bench_netns kmdnsb "$core"

ip netns exec "$P" taskset -c "$core" "$front" --synth 1000 --listen 127.0.0.1:5300 \
  --queries "$RUN/q" --unbound "$RUN/local" ${KM_FRONT_ARGS:-} >"$RUN/front.log" 2>&1 &
PIDS+=($!)
front_pid=$!
for _ in $(seq 100); do grep -qs listening "$RUN/front.log" && break; sleep 0.1; done
grep -q listening "$RUN/front.log" || { cat "$RUN/front.log"; exit 1; }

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
  ip netns exec "$P" dig @127.0.0.1 -p 5353 +time=1 +tries=1 +short "$(head -1 "$RUN/q" | cut -d' ' -f1)" | grep -q . && break
  sleep 0.1
done

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $(wc -l <"$RUN/q") query lines; server core $core"
declare -A pid_of=([front]=$front_pid [unbound]=$unbound_pid)
for target in front:5300 unbound:5353; do
  name=${target%%:*} port=${target##*:}
  cpu0=$(cpu_secs "${pid_of[$name]}")
  ip netns exec "$P" taskset -c "$others" dnsperf -s 127.0.0.1 -p "$port" -d "$RUN/q" -l "$secs" -c 8 -T 2 -q 200 \
    -S 0 >"$RUN/$name.perf" 2>&1 || true
  cpu=$(awk -v a="$cpu0" -v b="$(cpu_secs "${pid_of[$name]}")" 'BEGIN {printf "%.2f", b - a}')
  qps=$(awk '/Queries per second/{print $4}' "$RUN/$name.perf")
  sent=$(awk '/Queries completed/{print $3}' "$RUN/$name.perf")
  lat=$(awk '/Average Latency/{print $4, $6, $8, $10}' "$RUN/$name.perf" | tr -d ',()')
  lost=$(awk '/Queries lost/{print $3}' "$RUN/$name.perf")
  # dnsperf prints no percentiles: a shorter verbose pass at the same load
  # gives every reply's latency.
  p99=$(ip netns exec "$P" taskset -c "$others" dnsperf -s 127.0.0.1 -p "$port" -d "$RUN/q" -l 2 -c 8 -T 2 -q 200 -v \
    2>/dev/null | awk '/^>/ {print $NF}' | sort -g | awk '{v[NR] = $1} END {if (NR) printf "%.6f", v[int(NR * 0.99)]}')
  per=$(awk -v c="$cpu" -v n="$sent" 'BEGIN {if (n > 0) printf "%.2f", c * 1e6 / n}')
  echo "$name: $qps queries/s over ${secs} s wall, $cpu s CPU ($per us CPU per query);" \
    "latency avg min max stddev (s): $lat; p99 (s): $p99; lost $lost"
done
