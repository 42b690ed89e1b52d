#!/usr/bin/env bash
# Forwarded mesh DNS through the front and its DNS-over-HTTPS client.
#
# (a) Cache hits: dnsperf against the front for 1,000 forwarded names after
#     a warm-up, the front pinned to one core, side by side in the same run
#     with an unbound on the same core answering the same names from its
#     cache (it forwards to a second unbound, the one the front's DoH client
#     asks). The p99 latency is taken at a fixed offered rate (KM_P99_RATE
#     queries/s, default 150,000), as bench/dns_front.sh does.
# (b) Misses: distinct names, each forwarded to that unbound's DoH on
#     loopback, with the front on every core; the established DoH
#     connections are counted during the run, to show they are reused.
#     Then the same load straight at the upstream's DoH, as its ceiling.
#
# Everything runs in a network namespace of its own with only lo, with
# certificates from a CA made for the run. KM_FORWARD_PART=misses runs (b)
# alone; KM_MISS_THREADS sets the front's threads for (b) (default: one a
# processor).
#
#   bench/dns_forward.sh BUILD_DIR [SECONDS] [CORE]
set -euo pipefail
build=$1 secs=${2:-10} core=${3:-2}
front=$build/internal/dnssrv/km-dns-front
. "$(dirname "$0")/netns.sh"
bench_netns kmdnsf "$core"
# (Processes whose PID is kept are started with "ip netns exec" itself,
# which execs them in place; a function run in the background would not.)
in_ns() { ip netns exec "$P" "$@"; }
# Waits (at most 30 s) until FILE holds TEXT.
wait_line() {
  for _ in $(seq 300); do grep -qs -- "$2" "$1" && return 0; sleep 0.1; done
  echo "no '$2' in $1:" >&2
  cat "$1" >&2
  exit 1
}

(cd "$RUN" &&
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
    -keyout ca.key -out ca.crt 2>/dev/null &&
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
    -keyout tls.key -out tls.csr 2>/dev/null &&
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1' >ext &&
  openssl x509 -req -in tls.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile ext \
    -out tls.crt 2>/dev/null)

# The upstream: 1,000 names of its own and an answer for every name below
# miss.test; plain DNS on 5354 (for the reference unbound), DoH on 8443.
{
  printf 'server:\n  username: ""\n  chroot: ""\n  directory: "%s"\n  pidfile: ""\n  use-syslog: no\n' "$RUN"
  printf '  interface: 127.0.0.1@5354\n  interface: 127.0.0.1@8443\n  https-port: 8443\n'
  printf '  http-endpoint: "/dns-query"\n  tls-service-key: "%s/tls.key"\n  tls-service-pem: "%s/tls.crt"\n' "$RUN" "$RUN"
  printf '  num-threads: 4\n  so-reuseport: yes\n  module-config: "iterator"\n  local-zone: "." static\n'
  printf '  http-max-streams: 1000\n  incoming-num-tcp: 1000\n'
  printf '  local-zone: "miss.test." redirect\n  local-data: "miss.test. 300 IN A 10.78.0.1"\n'
  for i in $(seq 0 999); do
    printf '  local-data: "hit%d.fwd.test. 300 IN A 10.77.%d.%d"\n' "$i" $((i / 250)) $((i % 250 + 1))
  done
  printf 'remote-control:\n  control-enable: no\n'
} >"$RUN/upstream.conf"
in_ns unbound -d -c "$RUN/upstream.conf" >"$RUN/upstream.log" 2>&1 &
PIDS+=($!)
wait_line "$RUN/upstream.log" "start of service"

# The reference: an unbound on the front's core, forwarding to the upstream
# and answering from its cache.
{
  printf 'server:\n  username: ""\n  chroot: ""\n  directory: "%s"\n  pidfile: ""\n  use-syslog: no\n' "$RUN"
  printf '  interface: 127.0.0.1@5353\n  num-threads: 1\n  so-reuseport: no\n  verbosity: 1\n'
  printf '  module-config: "iterator"\n  do-not-query-localhost: no\n  msg-cache-size: 64m\n  rrset-cache-size: 64m\n'
  printf 'forward-zone:\n  name: "."\n  forward-addr: 127.0.0.1@5354\n'
  printf 'remote-control:\n  control-enable: no\n'
} >"$RUN/reference.conf"
ip netns exec "$P" taskset -c "$core" unbound -d -c "$RUN/reference.conf" >"$RUN/reference.log" 2>&1 &
PIDS+=($!)
reference_pid=$!
wait_line "$RUN/reference.log" "start of service"

part=${KM_FORWARD_PART:-all}
if [ "$part" != misses ]; then
  ip netns exec "$P" taskset -c "$core" "$front" --synth 1000 --listen 127.0.0.1:5300 \
    --upstream https://127.0.0.1:8443/dns-query --ca "$RUN/ca.crt" >"$RUN/front.log" 2>&1 &
  PIDS+=($!)
  front_pid=$!
  wait_line "$RUN/front.log" listening

  for i in $(seq 0 999); do echo "hit$i.fwd.test A"; done >"$RUN/hits"
  # Warm-up: every name asked once of each, before anything is measured.
  for port in 5300 5353; do
    in_ns dnsperf -s 127.0.0.1 -p "$port" -d "$RUN/hits" -n 1 -c 4 -q 50 -S 0 >/dev/null 2>&1 || true
  done

  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); 1000 forwarded names; server core $core"
  declare -A pid_of=([front]=$front_pid [unbound]=$reference_pid)
  for target in front:5300 unbound:5353; do
    name=${target%%:*} port=${target##*:}
    bench_dnsperf "$name" "${pid_of[$name]}" "$port" "$RUN/hits" "${KM_P99_RATE:-150000}"
    echo "hits, $name: $qps queries/s, $cpu s CPU in ${secs} s ($per us CPU per query);" \
      "p99 at ${KM_P99_RATE:-150000}/s (s): $p99 over $p99_count answers; lost $lost"
  done

  kill "$front_pid"
  wait "$front_pid" 2>/dev/null || true
fi

# (b) Misses: the front on every core, distinct names all the way.
miss_threads=${KM_MISS_THREADS:-$(nproc)}
# One datagram a loop: a loop serves the datagrams of its batch one after
# another, so with batches a miss would hold up the queries read with it.
ip netns exec "$P" "$front" --synth 1000 --listen 127.0.0.1:5301 --upstream https://127.0.0.1:8443/dns-query \
  --ca "$RUN/ca.crt" --threads "$miss_threads" --udp-loops 512 --udp-batch 1 >"$RUN/front2.log" 2>&1 &
PIDS+=($!)
front2_pid=$!
wait_line "$RUN/front2.log" listening
n=$((secs * 40000))
awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++) printf "m%d.miss.test A\n", i }' >"$RUN/misses"
# Connections the upstream accepted (only the front connects over TCP here).
opened() { in_ns nstat -asz TcpPassiveOpens | awk '/TcpPassiveOpens/{print $2}'; }
opened0=$(opened)
cpu0=$(cpu_secs "$front2_pid")
in_ns dnsperf -s 127.0.0.1 -p 5301 -d "$RUN/misses" -l "$secs" -c 16 -T 4 -q 512 -S 0 >"$RUN/miss.perf" 2>&1 &
perf_pid=$!
conns=0
for _ in $(seq $((secs * 2))); do
  sleep 0.5
  c=$(in_ns ss -Htn state established '( dport = :8443 )' | wc -l)
  [ "$c" -gt "$conns" ] && conns=$c
done
wait "$perf_pid" || true
cpu=$(awk -v a="$cpu0" -v b="$(cpu_secs "$front2_pid")" 'BEGIN {printf "%.2f", b - a}')
opened=$(($(opened) - opened0))
# Connections the client closed during the run (each one a handshake more).
closed=$(in_ns ss -Htn state time-wait '( dport = :8443 or sport = :8443 )' | wc -l)
qps=$(awk '/Queries per second/{print $4}' "$RUN/miss.perf")
lost=$(awk '/Queries lost/{print $3}' "$RUN/miss.perf")
lat=$(awk '/Average Latency/{print $4}' "$RUN/miss.perf")
sent=$(awk '/Queries completed/{print $3}' "$RUN/miss.perf")
per=$(awk -v c="$cpu" -v n="$sent" 'BEGIN {if (n > 0) printf "%.1f", c * 1e6 / n}')
echo "misses, front with $miss_threads threads on $(nproc) cores: $qps queries/s, $cpu s CPU in ${secs} s ($per us CPU per miss);" \
  "average latency (s): $lat; lost $lost; DoH connections opened $opened, open at most $conns, closed $closed"

# The upstream alone, asked over DoH by dnsperf with the same clients and
# queries in flight: what the misses could reach at most. (Measured on
# loopback, one of its connections answers a round of requests about every
# 40 ms whether 10 or 100 streams wait, so a client reaches the streams it
# keeps in flight divided by that round.)
in_ns dnsperf -s 127.0.0.1 -m doh -p 8443 -O doh-uri=https://127.0.0.1:8443/dns-query -O doh-method=POST \
  -d "$RUN/misses" -l "$secs" -c 16 -T 4 -q 512 -S 0 >"$RUN/direct.perf" 2>&1 || true
qps=$(awk '/Queries per second/{print $4}' "$RUN/direct.perf")
lat=$(awk '/Average Latency/{print $4; exit}' "$RUN/direct.perf")
echo "misses, the upstream alone over DoH (16 connections): $qps queries/s; average latency (s): $lat"
