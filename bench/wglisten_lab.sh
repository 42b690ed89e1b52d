#!/usr/bin/env bash
# wireguard-go clients through the shared WireGuard listener and a kernel
# TUN device (bench/wglisten_gateway) to iperf3 -s in the gateway's
# namespace, beside wireguard-go as the gateway for the same client in the
# same run, then four clients through the listener at once. Each client
# namespace is joined to the gateway's by a veth. Printed per case: the
# rate, the gateway's CPU seconds per Gbit carried, and ping's p50 idle.
#
#   bench/wglisten_lab.sh BUILD_DIR [SECONDS]
#
# The gateway runs on GW_CPUS (11,12 by default), iperf3 and the clients on
# IPERF_CPUS (7-10). Needs root, iperf3, wireguard-go and wg.
set -euo pipefail
build=$1 secs=${2:-10}
gateway=$build/bench/wglisten_gateway
gw_cpus=${GW_CPUS:-11,12}
iperf_cpus=${IPERF_CPUS:-7-10}
P=kmwl$(printf '%x' $(($$ % 4096)))
G=${P}g
RUN=$(mktemp -d)
PIDS=()
NS=("$G")
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.3
  for n in "${NS[@]}"; do
    ip netns pids "$n" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del "$n" 2>/dev/null || true
  done
  rm -f /var/run/wireguard/"$P"*.sock
  rm -rf "$RUN"
}
trap cleanup EXIT
cpu_secs() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"; }
umask 077
mkdir -p /var/run/wireguard
NODE=100.100.100.100
PORT=51821

ip netns add "$G"
ip -n "$G" link set lo up
for i in 1 2 3 4; do
  C=${P}c$i
  NS+=("$C")
  ip netns add "$C"
  ip -n "$C" link set lo up
  ip link add "${P}g$i" netns "$G" type veth peer name "${P}c$i" netns "$C"
  ip -n "$G" addr add "10.213.$i.1/24" dev "${P}g$i"
  ip -n "$C" addr add "10.213.$i.2/24" dev "${P}c$i"
  ip -n "$G" link set "${P}g$i" up
  ip -n "$C" link set "${P}c$i" up
  wg genkey >"$RUN/c$i"
  wg genkey >"$RUN/l$i"
  wg pubkey <"$RUN/c$i" >"$RUN/c$i.pub"
  wg pubkey <"$RUN/l$i" >"$RUN/l$i.pub"
  # The client: wireguard-go towards the gateway's port.
  ip netns exec "$C" taskset -c "$iperf_cpus" wireguard-go -f "${P}w$i" >"$RUN/w$i.log" 2>&1 &
  PIDS+=("$!")
  for _ in $(seq 100); do [ -S /var/run/wireguard/"${P}w$i".sock ] && break; sleep 0.05; done
  ip -n "$C" addr add "100.64.0.$i/32" dev "${P}w$i"
  ip -n "$C" link set "${P}w$i" mtu 1420 up
  ip -n "$C" route add "$NODE/32" dev "${P}w$i"
done
client_peer() {  # client_peer I GATEWAY_PUB GATEWAY_PORT
  local C=${P}c$1
  ip netns exec "$C" wg set "${P}w$1" private-key "$RUN/c$1" peer "$2" endpoint "10.213.$1.1:$3" allowed-ips "$NODE/32"
}
client_unpeer() { ip netns exec "${P}c$1" wg set "${P}w$1" peer "$2" remove; }

# ping_p50 NS: the median round trip to the node in ms.
ping_p50() {
  ip netns exec "$1" ping -c 100 -i 0.01 "$NODE" 2>/dev/null | sed -n 's/.*time=\([0-9.]*\).*/\1/p' | sort -n |
    awk '{v[NR]=$1} END {if (NR == 0) {print "-"; exit} printf "%.3f", v[int(NR*0.5)+1]}'
}
# reach NS: waits (at most 8 s) until the node answers a ping.
reach() { for _ in $(seq 8); do ip netns exec "$1" ping -c 1 -W 1 "$NODE" >/dev/null 2>&1 && return 0; done; return 1; }
# iperf_from I PORT: received bits per second from client I to the node.
iperf_from() {
  ip netns exec "${P}c$1" taskset -c "$iperf_cpus" iperf3 -c "$NODE" -p "$2" -t "$secs" -J 2>/dev/null |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"])'
}
servers() {  # servers N: iperf3 -s on ports 5201.. in the gateway's namespace
  for i in $(seq "$1"); do
    ip netns exec "$G" taskset -c "$iperf_cpus" iperf3 -s -1 -p $((5200 + i)) >/dev/null 2>&1 &
    PIDS+=("$!")
  done
  sleep 0.3
}
# report LABEL PID BPS CPU0: one line.
report() {
  local gbit cpu
  gbit=$(echo "$3 * $secs / 1000000000" | bc -l)
  cpu=$(echo "$(cpu_secs "$2") - $4" | bc -l)
  printf '%-28s %8.0f Mbit/s  %.3f gateway CPU s/Gbit' "$1" "$(echo "$3 / 1000000" | bc -l)" "$(echo "$cpu / $gbit" | bc -l)"
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); gateway on cores $gw_cpus, iperf3 and clients on $iperf_cpus; ${secs} s per run"

# 1. Ours, one client.
TUN=${P}t
start_ours() {  # start_ours N: the listener with devices 1..N
  local args=()
  for i in $(seq "$1"); do args+=("$(cat "$RUN/l$i"),$(cat "$RUN/c$i.pub"),100.64.0.$i"); done
  ip netns exec "$G" taskset -c "$gw_cpus" "$gateway" "0.0.0.0:$PORT" "$TUN" 2 "${args[@]}" >"$RUN/gw.log" 2>&1 &
  PIDS+=("$!")
  ours=$!
  for _ in $(seq 100); do grep -q listening "$RUN/gw.log" && break; sleep 0.05; done
  ip -n "$G" addr add "$NODE/32" dev "$TUN"
  ip -n "$G" link set "$TUN" up
  ip -n "$G" route add 100.64.0.0/24 dev "$TUN"
  for i in $(seq "$1"); do client_peer "$i" "$(cat "$RUN/l$i.pub")" "$PORT"; done
}
stop_ours() { kill "$ours"; wait "$ours" 2>/dev/null || true; }

start_ours 1
reach "${P}c1" || { echo "no tunnel through the listener" >&2; cat "$RUN/gw.log" >&2; exit 1; }
p50=$(ping_p50 "${P}c1")
servers 1
c0=$(cpu_secs "$ours")
bps=$(iperf_from 1 5201)
report "listener, 1 client" "$ours" "$bps" "$c0"
printf '  ping p50 %s ms\n' "$p50"
one=$bps
stop_ours
client_unpeer 1 "$(cat "$RUN/l1.pub")"

# 2. wireguard-go as the gateway, the same client.
ip netns exec "$G" taskset -c "$gw_cpus" wireguard-go -f "${P}gw" >"$RUN/gwgo.log" 2>&1 &
PIDS+=("$!")
gwgo=$!
for _ in $(seq 100); do [ -S /var/run/wireguard/"${P}gw".sock ] && break; sleep 0.05; done
ip netns exec "$G" wg set "${P}gw" listen-port 51820 private-key "$RUN/l1" peer "$(cat "$RUN/c1.pub")" allowed-ips 100.64.0.1/32
ip -n "$G" addr add "$NODE/32" dev "${P}gw"
ip -n "$G" link set "${P}gw" mtu 1420 up
ip -n "$G" route add 100.64.0.0/24 dev "${P}gw"
client_peer 1 "$(cat "$RUN/l1.pub")" 51820
reach "${P}c1" || { echo "no tunnel through wireguard-go" >&2; exit 1; }
p50=$(ping_p50 "${P}c1")
servers 1
c0=$(cpu_secs "$gwgo")
bps=$(iperf_from 1 5201)
report "wireguard-go, 1 client" "$gwgo" "$bps" "$c0"
printf '  ping p50 %s ms\n' "$p50"
kill "$gwgo"
wait "$gwgo" 2>/dev/null || true
client_unpeer 1 "$(cat "$RUN/l1.pub")"

# 3. Ours, four clients at once.
start_ours 4
for i in 1 2 3 4; do reach "${P}c$i" || { echo "client $i has no tunnel" >&2; exit 1; }; done
servers 4
c0=$(cpu_secs "$ours")
runs=()
for i in 1 2 3 4; do
  iperf_from "$i" $((5200 + i)) >"$RUN/bps$i" &
  runs+=("$!")
done
wait "${runs[@]}"
total=0
for i in 1 2 3 4; do total=$(echo "$total + $(cat "$RUN/bps$i")" | bc -l); done
report "listener, 4 clients at once" "$ours" "$total" "$c0"
printf '  %.2fx one client\n' "$(echo "$total / $one" | bc -l)"
stop_ours
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
