#!/usr/bin/env bash
# TCP through a WireGuard tunnel between two network namespaces joined by
# one veth, in one run: km-wgdev on both sides (the plain UDP bind) beside
# km-meshnode on both sides (the traversal socket, its direct path found by
# discovery). Both tunnels have MTU 1280; each case runs iperf3 for SECONDS
# with 1 and with 4 streams; the WireGuard processes are pinned to WG_CPUS
# and iperf3 to IPERF_CPUS. Printed: each rate and the traversal socket's
# share of the plain bind's.
#
#   bench/traversal_tunnel.sh BUILD_DIR [SECONDS]
#
# Needs root, iperf3 and wg.
set -euo pipefail
build=$1 secs=${2:-10}
wgdev=$build/platform/wireguard/km-wgdev
meshnode=$build/platform/mesh/km-meshnode
wg_cpus=${WG_CPUS:-11,12}
iperf_cpus=${IPERF_CPUS:-9,10}
iperf_a=${iperf_cpus%%,*} iperf_b=${iperf_cpus##*,}
P=kmtb$(printf '%x' $(($$ % 4096)))
A=${P}a B=${P}b
RUN=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.3
  for n in "$A" "$B"; do
    ip netns pids "$n" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del "$n" 2>/dev/null || true
  done
  rm -f /var/run/wireguard/"$P"*.sock
  rm -rf "$RUN"
}
trap cleanup EXIT

ip netns add "$A"
ip netns add "$B"
ip -n "$A" link set lo up
ip -n "$B" link set lo up
ip link add "${P}v" netns "$A" type veth peer name "${P}u" netns "$B"
ip -n "$A" addr add 10.214.0.1/24 dev "${P}v"
ip -n "$B" addr add 10.214.0.2/24 dev "${P}u"
ip -n "$A" link set "${P}v" up
ip -n "$B" link set "${P}u" up
umask 077
hex() { base64 -d | od -An -tx1 -v | tr -d ' \n'; }
for k in a b; do
  wg genkey >"$RUN/k$k"
  wg pubkey <"$RUN/k$k" >"$RUN/p$k"
  wg genkey >"$RUN/d$k"
  wg pubkey <"$RUN/d$k" >"$RUN/q$k"
done
mkdir -p /var/run/wireguard

# iperf STREAMS: received bits per second from A to B's 100.74.0.2.
iperf() {
  ip netns exec "$A" taskset -c "$iperf_a" iperf3 -c 100.74.0.2 -t "$secs" -P "$1" -J 2>/dev/null |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"])'
}
# up: addresses on both tunnel interfaces, then pings until one answers.
up() {
  ip -n "$A" addr add 100.74.0.1/32 peer 100.74.0.2/32 dev "${P}ta"
  ip -n "$B" addr add 100.74.0.2/32 peer 100.74.0.1/32 dev "${P}tb"
  ip -n "$A" link set "${P}ta" mtu 1280 up
  ip -n "$B" link set "${P}tb" mtu 1280 up
  for _ in $(seq 100); do ip netns exec "$A" ping -c 1 -W 0.2 100.74.0.2 >/dev/null 2>&1 && return 0; done
  echo "traversal_tunnel.sh: the tunnel did not come up" >&2
  cat "$RUN"/*.log >&2
  exit 1
}
measure() {
  ip netns exec "$B" taskset -c "$iperf_b" iperf3 -s -D -I "$RUN/iperf.pid" >/dev/null 2>&1
  sleep 0.3
  for streams in 1 4; do
    eval "rate_$1_$streams=$(iperf "$streams")"
  done
  kill "$(cat "$RUN/iperf.pid")" 2>/dev/null || true
  sleep 0.2
}
stop() {
  for p in "$@"; do kill "$p" 2>/dev/null || true; done
  wait "$@" 2>/dev/null || true
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); WireGuard on cores $wg_cpus, iperf3 on $iperf_cpus; ${secs} s per run"

# The plain UDP bind.
ip netns exec "$A" taskset -c "$wg_cpus" "$wgdev" -f "${P}ta" >"$RUN/wa.log" 2>&1 &
pa=$!
PIDS+=("$pa")
ip netns exec "$B" taskset -c "$wg_cpus" "$wgdev" -f "${P}tb" >"$RUN/wb.log" 2>&1 &
pb=$!
PIDS+=("$pb")
for _ in $(seq 100); do [ -S /var/run/wireguard/"${P}ta".sock ] && [ -S /var/run/wireguard/"${P}tb".sock ] && break; sleep 0.05; done
ip netns exec "$A" wg set "${P}ta" listen-port 41641 private-key "$RUN/ka" peer "$(cat "$RUN/pb")" endpoint 10.214.0.2:41641 allowed-ips 100.74.0.2/32
ip netns exec "$B" wg set "${P}tb" listen-port 41641 private-key "$RUN/kb" peer "$(cat "$RUN/pa")" endpoint 10.214.0.1:41641 allowed-ips 100.74.0.1/32
up
measure udp
stop "$pa" "$pb"
sleep 0.3

# The traversal socket: each knows the other's address from its map.
node() {
  local ns=$1 me=$2 peer=$3 peer_ip=$4 peer_ep=$5
  ip netns exec "$ns" taskset -c "$wg_cpus" "$meshnode" --tun "${P}t$me" --port 41641 \
    --key "$(hex <"$RUN/k$me")" --disco "$(hex <"$RUN/d$me")" \
    --peer "$(hex <"$RUN/p$peer"),$(hex <"$RUN/q$peer"),$peer_ep,$peer_ip/32,0" >"$RUN/m$me.log" 2>&1 &
  PIDS+=("$!")
  started=$!
  for _ in $(seq 100); do grep -qs '^ready' "$RUN/m$me.log" && return 0; sleep 0.05; done
  cat "$RUN/m$me.log" >&2
  exit 1
}
node "$A" a b 100.74.0.2 10.214.0.2:41641
ma=$started
node "$B" b a 100.74.0.1 10.214.0.1:41641
mb=$started
up
for _ in $(seq 100); do grep -q "direct=10.214.0.2:41641" "$RUN/ma.log" && break; sleep 0.05; done
grep -q "direct=10.214.0.2:41641" "$RUN/ma.log" || { echo "traversal_tunnel.sh: no direct path" >&2; cat "$RUN/ma.log" >&2; exit 1; }
measure mesh
stop "$ma" "$mb"

for s in 1 4; do
  u=$(eval echo "\$rate_udp_$s") m=$(eval echo "\$rate_mesh_$s")
  printf 'P=%d  udp bind %8.0f Mbit/s  traversal socket %8.0f Mbit/s  (%.0f %%)\n' "$s" \
    "$(echo "$u / 1000000" | bc -l)" "$(echo "$m / 1000000" | bc -l)" "$(echo "100 * $m / $u" | bc -l)"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
