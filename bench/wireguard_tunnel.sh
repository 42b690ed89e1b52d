#!/usr/bin/env bash
# TCP through a WireGuard tunnel between two network namespaces joined by
# one veth, in one run: the bare veth, wireguard-go to wireguard-go,
# km-wgdev to km-wgdev, and km-wgdev to wireguard-go in each direction;
# also the assembled mesh engine (bench/engine_node, a plain WireGuard peer
# behind an admitting filter) to itself and to wireguard-go each way.
# Each case runs iperf3 for SECONDS with 1 and with 4 streams; both
# WireGuard processes are pinned to the same two cores (WG_CPUS) and
# iperf3 to two others (IPERF_CPUS). Printed per case: the rate, the CPU
# seconds both WireGuard processes used per Gbit carried, and ping's p50 and
# p99 idle and under load (the 4-stream run).
#
#   bench/wireguard_tunnel.sh BUILD_DIR [SECONDS]
#
# CASES picks some of the cases (default all but the engine's): veth go-go
# km-km km-go go-km eng-eng eng-go go-eng. TUN_MTU sets every tunnel's MTU
# (default 1420). With UDP=1 each case also sends UDP for SECONDS, as fast
# as iperf3 can, in datagrams that fill the tunnel's MTU, and prints the
# packets per second received and lost. WGDEV_ARGS are further options of
# every km-wgdev (--no-offload, say).
# With PERF_OUT set, the km-wgdev that sends (A) is recorded by perf during
# each of its 4-stream runs, into PERF_OUT.LABEL.data.
#
# Needs root, iperf3, wireguard-go and wg.
set -euo pipefail
build=$1 secs=${2:-10}
wgdev=$build/platform/wireguard/km-wgdev
engnode=$build/bench/engine_node
tun_mtu=${TUN_MTU:-1420}
wg_cpus=${WG_CPUS:-13,14}
cases=" ${CASES:-veth go-go km-km km-go go-km} "
want() { [[ "$cases" == *" $1 "* ]]; }
iperf_cpus=${IPERF_CPUS:-9,10}
iperf_a=${iperf_cpus%%,*} iperf_b=${iperf_cpus##*,}
P=kmwb$(printf '%x' $(($$ % 4096)))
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
cpu_secs() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"; }

ip netns add "$A"
ip netns add "$B"
ip -n "$A" link set lo up
ip -n "$B" link set lo up
ip link add "${P}v" netns "$A" type veth peer name "${P}u" netns "$B"
ip -n "$A" addr add 10.212.0.1/24 dev "${P}v"
ip -n "$B" addr add 10.212.0.2/24 dev "${P}u"
ip -n "$A" link set "${P}v" up
ip -n "$B" link set "${P}u" up
umask 077
wg genkey >"$RUN/ka"
wg genkey >"$RUN/kb"
pa=$(wg pubkey <"$RUN/ka") pb=$(wg pubkey <"$RUN/kb")
mkdir -p /var/run/wireguard

# start NS NAME KIND: a WireGuard process, waited for until its socket is
# there. The engine (KIND eng) takes its settings as arguments:
# start NS NAME eng KEY_FILE ADDR PEER_PUBLIC PEER_ADDR ENDPOINT, and is
# waited for until it says it is ready.
start() {
  local ns=$1 name=$2 kind=$3
  if [ "$kind" = eng ]; then
    ip netns exec "$ns" taskset -c "$wg_cpus" "$engnode" --tun "$name" --mtu "$tun_mtu" --port 51820 --key "$4" \
      --addr "$5" --peer "$6" --peer-addr "$7" --endpoint "$8" >"$RUN/$name.log" 2>&1 &
    PIDS+=("$!")
    started=$!
    for _ in $(seq 100); do grep -qs '^ready' "$RUN/$name.log" && return 0; sleep 0.05; done
    cat "$RUN/$name.log" >&2
    exit 1
  elif [ "$kind" = go ]; then
    ip netns exec "$ns" taskset -c "$wg_cpus" wireguard-go -f "$name" >"$RUN/$name.log" 2>&1 &
  else
    # shellcheck disable=SC2086
    ip netns exec "$ns" taskset -c "$wg_cpus" "$wgdev" -f ${WGDEV_ARGS:-} "$name" >"$RUN/$name.log" 2>&1 &
  fi
  PIDS+=("$!")
  started=$!
  for _ in $(seq 100); do [ -S /var/run/wireguard/"$name".sock ] && return 0; sleep 0.05; done
  cat "$RUN/$name.log" >&2
  exit 1
}

# ping_pct NS ADDR COUNT: "p50 p99" of the round trips in ms.
ping_pct() {
  ip netns exec "$1" ping -c "$3" -i 0.01 "$2" 2>/dev/null | sed -n 's/.*time=\([0-9.]*\).*/\1/p' | sort -n |
    awk '{v[NR]=$1} END {if (NR == 0) {print "- -"; exit} p50=v[int(NR*0.5)+1]; i=int(NR*0.99)+1; if (i>NR) i=NR; printf "%.3f %.3f", p50, v[i]}'
}

# iperf SERVER_ADDR STREAMS: received bits per second from A to B.
iperf() {
  ip netns exec "$A" taskset -c "$iperf_a" iperf3 -c "$1" -t "$secs" -P "$2" -J 2>/dev/null |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"])'
}

# udp SERVER_ADDR: "received lost" packets per second from A to B, in
# datagrams of the tunnel's MTU.
udp() {
  ip netns exec "$A" taskset -c "$iperf_a" iperf3 -c "$1" -t "$secs" -u -b 0 -l $((tun_mtu - 28)) -J 2>/dev/null |
    python3 -c 'import json,sys
s = json.load(sys.stdin)["end"]["sum"]
print("%.0f %.0f" % ((s["packets"] - s["lost_packets"]) / s["seconds"], s["lost_packets"] / s["seconds"]))'
}

# measure LABEL ADDR PIDS...: both stream counts, CPU per Gbit, pings.
measure() {
  local label=$1 addr=$2
  shift 2
  ip netns exec "$B" taskset -c "$iperf_b" iperf3 -s -D -I "$RUN/iperf.pid" >/dev/null 2>&1
  sleep 0.3
  local idle
  idle=$(ping_pct "$A" "$addr" 200)
  for streams in 1 4; do
    local before=0 after=0 p a0=0 a1=0
    for p in "$@"; do before=$(echo "$before + $(cpu_secs "$p")" | bc -l); done
    [ "$#" -gt 0 ] && a0=$(cpu_secs "$1")
    local loaded="" pinger=""
    if [ "$streams" = 4 ]; then
      (sleep 2; ping_pct "$A" "$addr" 300 >"$RUN/loaded") &
      pinger=$!
      if [ -n "${PERF_OUT:-}" ] && [ "$#" -gt 0 ] && [ "$(cat /proc/$1/comm)" = km-wgdev ]; then
        perf record -g -p "$1" -o "$PERF_OUT.${label//[^a-z-]/_}.data" -- sleep "$((secs / 2))" >/dev/null 2>&1 &
      fi
    fi
    local bps
    bps=$(iperf "$addr" "$streams")
    for p in "$@"; do after=$(echo "$after + $(cpu_secs "$p")" | bc -l); done
    [ "$#" -gt 0 ] && a1=$(cpu_secs "$1")
    if [ -n "$pinger" ]; then
      wait "$pinger" || true
      loaded=$(cat "$RUN/loaded")
    fi
    local gbit cpu
    gbit=$(echo "$bps * $secs / 1000000000" | bc -l)
    cpu=$(echo "$after - $before" | bc -l)
    if [ "$#" -gt 0 ]; then
      # Both sides together, then the sender (A) and the receiver (B).
      printf '%-22s P=%d %8.0f Mbit/s  %.3f CPU s/Gbit (A %.3f, B %.3f)' "$label" "$streams" \
        "$(echo "$bps / 1000000" | bc -l)" "$(echo "$cpu / $gbit" | bc -l)" "$(echo "($a1 - $a0) / $gbit" | bc -l)" \
        "$(echo "($cpu - $a1 + $a0) / $gbit" | bc -l)"
    else
      printf '%-22s P=%d %8.0f Mbit/s' "$label" "$streams" "$(echo "$bps / 1000000" | bc -l)"
    fi
    if [ "$streams" = 1 ]; then printf '  ping idle p50/p99 %s ms\n' "${idle/ //}"; else printf '  ping loaded p50/p99 %s ms\n' "${loaded/ //}"; fi
  done
  if [ "${UDP:-0}" = 1 ]; then
    local before=0 after=0 p rates
    for p in "$@"; do before=$(echo "$before + $(cpu_secs "$p")" | bc -l); done
    rates=$(udp "$addr")
    for p in "$@"; do after=$(echo "$after + $(cpu_secs "$p")" | bc -l); done
    printf '%-22s UDP %8.0f packets/s received, %.0f/s lost, %d-byte datagrams' "$label" "${rates% *}" \
      "${rates#* }" $((tun_mtu - 28))
    if [ "$#" -gt 0 ]; then
      printf ', %.3f CPU s per million received\n' "$(echo "($after - $before) / (${rates% *} * $secs / 1000000)" | bc -l)"
    else
      printf '\n'
    fi
  fi
  kill "$(cat "$RUN/iperf.pid")" 2>/dev/null || true
  sleep 0.2
}

# side NS NAME KIND KEY_FILE ADDR PEER_PUBLIC PEER_ADDR ENDPOINT: one end
# of a tunnel, up, its process's PID in $started.
side() {
  if [ "$3" = eng ]; then
    start "$1" "$2" eng "$4" "$5" "$6" "$7" "$8"
    return
  fi
  start "$1" "$2" "$3"
  ip netns exec "$1" wg set "$2" listen-port 51820 private-key "$4" peer "$6" endpoint "$8" allowed-ips "$7/32"
  ip -n "$1" addr add "$5/24" dev "$2"
  ip -n "$1" link set "$2" mtu "$tun_mtu" up
}

# tunnel KIND_A KIND_B LABEL: a tunnel 100.73.0.1 (A) to 100.73.0.2 (B), measured, then removed.
tunnel() {
  local ka=$1 kb=$2 label=$3
  side "$A" "${P}wa" "$ka" "$RUN/ka" 100.73.0.1 "$pb" 100.73.0.2 10.212.0.2:51820
  local pid_a=$started
  side "$B" "${P}wb" "$kb" "$RUN/kb" 100.73.0.2 "$pa" 100.73.0.1 10.212.0.1:51820
  local pid_b=$started
  ip netns exec "$A" ping -c 3 -i 0.2 100.73.0.2 >/dev/null
  measure "$label" 100.73.0.2 "$pid_a" "$pid_b"
  kill "$pid_a" "$pid_b"
  wait "$pid_a" "$pid_b" 2>/dev/null || true
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); WireGuard on cores $wg_cpus, iperf3 on $iperf_cpus; ${secs} s per run"
if want veth; then measure "bare veth" 10.212.0.2; fi
if want go-go; then tunnel go go "wireguard-go both"; fi
if want km-km; then tunnel km km "km-wgdev both"; fi
if want km-go; then tunnel km go "km-wgdev -> wg-go"; fi
if want go-km; then tunnel go km "wg-go -> km-wgdev"; fi
if want eng-eng; then tunnel eng eng "engine both"; fi
if want eng-go; then tunnel eng go "engine -> wg-go"; fi
if want go-eng; then tunnel go eng "wg-go -> engine"; fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
