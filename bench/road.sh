#!/usr/bin/env bash
# The road through a gateway, measured: namespaces C (wireguard-go, the
# load generators), G (bench/road_gateway) and S (nginx, iperf3, unbound).
# C reaches S's 10.0.0.0/24 through G's jump route, which G either proxies
# in its userspace stack (netstack) or hands to its host kernel, which
# forwards (kernel). One mode per run; run both for the comparison.
#
#   bench/road.sh BUILD_DIR netstack|kernel [SECONDS]
#
# Prints, one per line: iperf3 TCP with 1 and 4 streams (Gbit/s, and G's
# CPU cores per Gbit/s), wrk with a new connection per request (requests/s,
# p50 and p99 latency, G's thread switches per request), dnsperf through G
# (queries/s), and in netstack mode the resident memory per idle proxied
# TCP flow at FLOWS (4000) flows from 8 source addresses. G runs pinned to core ${CORE_G:-11}, wireguard-go to
# ${CORE_WG:-12}, the load generators to ${CORE_LOAD:-13}, S to
# ${CORE_S:-14}. Needs root, wireguard-go, wg, iperf3, wrk, nginx, unbound,
# dnsperf, python3.
set -euo pipefail
build=$1
mode=$2
secs=${3:-10}
flows=${FLOWS:-4000}
gw=$build/bench/road_gateway
[ -x "$gw" ] || { echo "no $gw" >&2; exit 2; }
case $mode in netstack) netstack=1 ;; kernel) netstack=0 ;; *) echo "mode: netstack or kernel" >&2; exit 2 ;; esac
cg=${CORE_G:-11} cw=${CORE_WG:-12} cl=${CORE_LOAD:-13} cs=${CORE_S:-14}

P=kr$(printf '%x' $$ | tail -c 5)
C=$P-c G=$P-g S=$P-s
RUN=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.3
  for ns in $C $G $S; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  done
  rm -f "/var/run/wireguard/${P}wg.sock"
  rm -rf "$RUN"
}
trap cleanup EXIT
nsx() { local ns=$1; shift; ip netns exec "$ns" "$@"; }
wait_for() {  # wait_for SECONDS COMMAND...: until COMMAND succeeds
  local n=$(($1 * 10)); shift
  for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
cpu() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {n += $2} END {print n}'; }

for ns in $C $G $S; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  mkdir -p "/etc/netns/$ns"
  echo 'nameserver 127.0.0.1' >"/etc/netns/$ns/resolv.conf"
done
ip -n "$C" link add "${P}cg" type veth peer name "${P}gc" netns "$G"
ip -n "$G" link add "${P}gs" type veth peer name "${P}sg" netns "$S"
ip -n "$C" addr add 10.80.1.2/24 dev "${P}cg"
ip -n "$G" addr add 10.80.1.1/24 dev "${P}gc"
ip -n "$G" addr add 10.0.0.1/24 dev "${P}gs"
ip -n "$S" addr add 10.0.0.5/24 dev "${P}sg"
ip -n "$S" addr add 10.0.0.53/24 dev "${P}sg"
for l in "$C ${P}cg" "$G ${P}gc" "$G ${P}gs" "$S ${P}sg"; do set -- $l; ip -n "$1" link set "$2" up; done
ip -n "$S" route add 100.65.0.0/16 via 10.0.0.1

# S: nginx holding idle connections for 10 minutes, iperf3, unbound.
mkdir -p "$RUN/www"
echo "page of the road" >"$RUN/www/index.html"
cat >"$RUN/nginx.conf" <<EOF
user root;
worker_processes 1;
worker_rlimit_nofile 20000;
error_log $RUN/nginx-error.log;
pid $RUN/nginx.pid;
events { worker_connections 16384; }
http {
  access_log off;
  client_header_timeout 600s;
  keepalive_timeout 600s;
  client_body_temp_path $RUN; proxy_temp_path $RUN; fastcgi_temp_path $RUN; uwsgi_temp_path $RUN; scgi_temp_path $RUN;
  server { listen 10.0.0.5:80 backlog=8192; root $RUN/www; }
}
EOF
nsx "$S" taskset -c "$cs" nginx -c "$RUN/nginx.conf" -g 'daemon off;' >"$RUN/nginx.log" 2>&1 & PIDS+=($!)
nsx "$S" taskset -c "$cs" iperf3 -s -B 10.0.0.5 >"$RUN/iperf3-s.log" 2>&1 & PIDS+=($!)
printf 'server:\n  username: ""\n  chroot: ""\n  directory: "%s"\n  pidfile: ""\n  use-syslog: no\n  interface: 10.0.0.53@53\n  num-threads: 1\n  access-control: 0.0.0.0/0 allow\n  module-config: "iterator"\n  local-zone: "." static\n  local-data: "s.road.test. 60 IN A 10.0.0.5"\n  verbosity: 0\nremote-control:\n  control-enable: no\n' "$RUN" >"$RUN/unbound.conf"
nsx "$S" taskset -c "$cs" unbound -d -c "$RUN/unbound.conf" >"$RUN/unbound.log" 2>&1 & PIDS+=($!)

# C: wireguard-go with 100.65.0.2 and 8 more sources for the idle flows.
umask 077
wg genkey >"$RUN/c.key"
wg genkey >"$RUN/g.key"
cpub=$(wg pubkey <"$RUN/c.key")
gpub=$(wg pubkey <"$RUN/g.key")
nsx "$C" env WG_PROCESS_FOREGROUND=1 taskset -c "$cw" wireguard-go -f "${P}wg" >"$RUN/wg.log" 2>&1 & wgpid=$!; PIDS+=($wgpid)
wait_for 5 test -S "/var/run/wireguard/${P}wg.sock"
wgpid=$(pgrep -P "$wgpid" -f wireguard-go || echo "$wgpid")  # ip netns exec may run it as its child
nsx "$C" wg set "${P}wg" listen-port 51820 private-key "$RUN/c.key" peer "$gpub" endpoint 10.80.1.1:41641 \
  allowed-ips 100.64.0.1/32,10.0.0.0/24
nsx "$C" ip addr add 100.65.0.2/32 dev "${P}wg"
for i in $(seq 1 8); do nsx "$C" ip addr add "100.65.1.$i/32" dev "${P}wg"; done
nsx "$C" ip link set "${P}wg" up mtu 1280
nsx "$C" ip route add 10.0.0.0/24 dev "${P}wg" src 100.65.0.2

# G: the gateway under test.
nsx "$G" bash -c "ulimit -n 20000; exec taskset -c $cg $gw --netstack $netstack --port 41641 --key $RUN/g.key \
  --addr 100.64.0.1 --peer $cpub --peer-addr 100.65.0.2 --peer-net 100.65.0.0/16 --endpoint 10.80.1.2:51820 \
  --route 10.0.0.0/24 --tun ${P}t" >"$RUN/g.log" 2>&1 & gpid=$!; PIDS+=($gpid)
wait_for 10 grep -q ready "$RUN/g.log" || { cat "$RUN/g.log" >&2; exit 1; }
gpid=$(pgrep -P "$gpid" -f road_gateway || echo "$gpid")  # the same
wait_for 30 nsx "$C" curl -sf --max-time 2 http://10.0.0.5/ || { echo "no path C -> S" >&2; cat "$RUN/g.log" "$RUN/wg.log" "$RUN/nginx.log" "$RUN/nginx-error.log" >&2; nsx "$S" curl -sv --max-time 2 http://10.0.0.5/ >&2; nsx "$C" wg show >&2; nsx "$C" ip route >&2; nsx "$C" curl -sv --max-time 2 http://10.0.0.5/ >&2; exit 1; }
wait_for 10 nsx "$S" dig +short +time=1 +tries=1 @10.0.0.53 s.road.test

echo "mode $mode, ${secs}s per case; $(uptime)"

if [ "$netstack" = 1 ]; then
  before=$(rss_kib "$gpid")
  cat >"$RUN/hold.py" <<'EOF'
import socket, sys, resource
lim = resource.getrlimit(resource.RLIMIT_NOFILE)[1]; resource.setrlimit(resource.RLIMIT_NOFILE, (lim, lim))
n = int(sys.argv[1]); held = []
for i in range(n):
    s = socket.socket(); s.bind(("100.65.1.%d" % (i % 8 + 1), 0)); s.connect(("10.0.0.5", 80)); held.append(s)
print("held", len(held), flush=True)
sys.stdin.read()
EOF
  mkfifo "$RUN/hold.in"
  nsx "$C" taskset -c "$cl" python3 "$RUN/hold.py" "$flows" <"$RUN/hold.in" >"$RUN/hold.log" 2>&1 & hold=$!; PIDS+=($hold)
  exec 9>"$RUN/hold.in"
  wait_for 120 grep -q held "$RUN/hold.log" || { cat "$RUN/hold.log" >&2; exit 1; }
  sleep 2  # let the last splices settle into their idle wait
  after=$(rss_kib "$gpid")
  echo "idle flows: $flows, G resident $before KiB -> $after KiB, $(((after - before) * 1024 / flows)) bytes per flow"
  exec 9>&-
  wait "$hold" 2>/dev/null || true
  sleep 1
fi

for streams in 1 4; do
  c0=$(cpu "$gpid") w0=$(cpu "$wgpid")
  bps=$(nsx "$C" taskset -c "$cl" iperf3 -c 10.0.0.5 -B 100.65.0.2 -t "$secs" -P "$streams" -J |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"])')
  c1=$(cpu "$gpid") w1=$(cpu "$wgpid")
  python3 -c "b=$bps/1e9; c=($c1-$c0)/$secs; w=($w1-$w0)/$secs; print(f'iperf3 TCP -P $streams: {b:.2f} Gbit/s, G {c:.2f} cores, {c/b if b else 0:.2f} cores per Gbit/s; C wireguard-go {w:.2f} cores')"
done

c0=$(cpu "$gpid") x0=$(switches "$gpid")
nsx "$C" taskset -c "$cl" wrk -t1 -c16 -d "${secs}s" --latency -H 'Connection: close' http://10.0.0.5/ >"$RUN/wrk.log" 2>&1
rps=$(awk '/Requests\/sec/ {print $2}' "$RUN/wrk.log")
p50=$(awk '$1 == "50%" {print $2}' "$RUN/wrk.log")
p99=$(awk '$1 == "99%" {print $2}' "$RUN/wrk.log")
c1=$(cpu "$gpid") x1=$(switches "$gpid")
echo "wrk new connection per request, 16 connections: $rps requests/s, p50 $p50, p99 $p99, G $(python3 -c "print(f'{($c1-$c0)/$secs:.2f} cores, {($x1-$x0)/($rps*$secs):.1f} thread switches per request')")"

printf 's.road.test A\n' >"$RUN/queries"
c0=$(cpu "$gpid")
nsx "$C" taskset -c "$cl" dnsperf -s 10.0.0.53 -d "$RUN/queries" -l "$secs" -c 16 -q 200 >"$RUN/dnsperf.log" 2>&1 || true
qps=$(awk '/Queries per second/ {print $4}' "$RUN/dnsperf.log")
lost=$(awk '/Queries lost/ {print $3}' "$RUN/dnsperf.log")
c1=$(cpu "$gpid")
echo "dnsperf through G, 16 sockets: $qps queries/s, lost $lost, G $(python3 -c "print(f'{($c1-$c0)/$secs:.2f}')") cores"
echo "load after: $(uptime)"
