#!/usr/bin/env bash
# A plain WireGuard client (wg-quick over wireguard-go) through a gateway
# that hosts it as a nested node, beside wireguard-go in the gateway's
# namespace as a plain hub for the same client, in the same run:
# kestramar-server in one namespace, kestramard as an organisation gateway
# in another (kernel TUN), 10.82.0.0/24 behind it with iperf3 -s and a web
# server on 10.82.0.10, the client in a fourth.
#
#   bench/wghost_lab.sh BUILD_DIR [SECONDS] [WAKES]
#
# EXTRA=N first makes N other devices of the same user (enrolled by the
# gateway before the measured one) and gives the hub N other peers.
#
# Printed: iperf3 rate and the TCP connect time's p50 per path, the gateway's CPU seconds per
# Gbit carried beside the hub's, the time from wg-quick up to its first
# handshake and to the first HTTP answer, and the wake latency (first
# packet to an idle nested node until the HTTP answer) over WAKES wakes.
# The gateway and the hub run on GW_CPUS (11,12) while iperf3 runs; the
# client and iperf3 on IPERF_CPUS (7-10). Needs root, wireguard-go, wg,
# wg-quick, iperf3, curl, openssl and python3.
set -euo pipefail
build=$(cd "$1" && pwd) secs=${2:-10} wakes=${3:-20}
gw_cpus=${GW_CPUS:-11,12}
iperf_cpus=${IPERF_CPUS:-7-10}
server_bin=$build/cmd/kestramar-server/kestramar-server
daemon=$build/cmd/kestramard/kestramard
cli=$build/cmd/kestramar/kestramar
seed=$build/tests/agent/km-agent-seed
P=kmwh$(printf '%x' $(($$ % 4096)))
S=${P}s G=${P}g L=${P}l C=${P}c
RUN=$(mktemp -d)
chmod 755 "$RUN"
PIDS=()
NS=("$S" "$G" "$L" "$C")
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.5
  for n in "${NS[@]}"; do
    ip netns pids "$n" 2>/dev/null | xargs -r kill 2>/dev/null || true
  done
  sleep 0.3
  for n in "${NS[@]}"; do
    ip netns pids "$n" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$n" 2>/dev/null || true
    rm -rf "/etc/netns/$n"
  done
  rm -f /var/run/wireguard/"$P"*.sock
  rm -rf "$RUN"
}
trap cleanup EXIT
cpu_secs() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"; }
now() { date +%s.%N; }
wait_for() {  # SECONDS COMMAND...: polls every 50 ms
  local until=$(($(date +%s) + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    (($(date +%s) < until)) || return 1
    sleep 0.05
  done
}

for n in "${NS[@]}"; do
  ip netns add "$n"
  ip -n "$n" link set lo up
  mkdir -p "/etc/netns/$n"
  echo "nameserver 127.0.0.1" >"/etc/netns/$n/resolv.conf"
done
veth() {  # NS_A IF_A ADDR_A NS_B IF_B ADDR_B
  ip link add "$2" netns "$1" type veth peer name "$5" netns "$4"
  ip -n "$1" addr add "$3" dev "$2"
  ip -n "$4" addr add "$6" dev "$5"
  ip -n "$1" link set "$2" up
  ip -n "$4" link set "$5" up
}
veth "$S" "${P}s0" 10.81.0.1/24 "$G" "${P}g0" 10.81.0.2/24
veth "$G" "${P}g1" 10.82.0.1/24 "$L" "${P}l0" 10.82.0.10/24
veth "$G" "${P}g2" 10.83.0.1/24 "$C" "${P}c0" 10.83.0.2/24
ip netns exec "$G" sysctl -qw net.ipv4.ip_forward=1
ip -n "$L" route add default via 10.82.0.1
ip netns exec "$L" python3 -m http.server 8080 --bind 10.82.0.10 >"$RUN/web.log" 2>&1 &
PIDS+=("$!")
ip netns exec "$L" taskset -c "$iperf_cpus" iperf3 -s -B 10.82.0.10 >"$RUN/iperf.log" 2>&1 &
PIDS+=("$!")

# The server, with a certificate for the address the gateway dials.
data=$RUN/data
key=$(head -c 32 /dev/urandom | base64)
mkdir -p -m 0700 "$data/tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 400 -subj /CN=kestramar \
  -addext subjectAltName=IP:10.81.0.1 -keyout "$data/tls/selfsigned.key" -out "$data/tls/selfsigned.crt" 2>/dev/null
eval "$("$seed" "$data" "$key" https://10.81.0.1:8443 | grep -E '^(owner_token|member_token|auth_key)=')"
ip netns exec "$S" env KESTRAMAR_PUBLIC_URL=https://10.81.0.1:8443 KESTRAMAR_MASTER_KEY="$key" \
  KESTRAMAR_DATA_DIR="$data" KESTRAMAR_LISTEN_HTTPS=10.81.0.1:8443 KESTRAMAR_LISTEN_HTTP=- \
  "$server_bin" serve >"$RUN/server.log" 2>&1 &
PIDS+=("$!")
wait_for 60 grep -q msg=listening "$RUN/server.log"
ca=$data/tls/selfsigned.crt

# The gateway.
sock=$RUN/kestramard.sock
ip netns exec "$G" "$daemon" --tun "${P}t" --hostname gw1 --wireguard-idle 1s --state-dir "$RUN/gw" \
  --socket "$sock" >"$RUN/gw.log" 2>&1 &
gw_pid=$!
PIDS+=("$gw_pid")
wait_for 30 grep -q "serving the local API" "$RUN/gw.log"
kcli() { ip netns exec "$G" "$cli" --socket "$sock" "$@"; }
login() { kcli login --server https://10.81.0.1:8443 --server-ca "$ca" --auth-key "$auth_key" --stationary; }
login || login
status() { kcli status --json; }
running() { status | grep -q '"state":"running"'; }
wait_for 30 running
jget() { python3 -c "import json,sys; v=json.load(sys.stdin); print(eval(sys.argv[1]))" "$1"; }

rest() {  # TOKEN METHOD PATH [BODY]
  local args=()
  [ $# -ge 4 ] && args=(-H 'Content-Type: application/json' --data-binary "$4")
  ip netns exec "$S" curl -sS --fail-with-body --max-time 10 --cacert "$ca" -H "Authorization: Bearer $1" \
    -X "$2" "${args[@]}" "https://10.81.0.1:8443/api/v1$3"
}
settings=$(rest "$owner_token" GET /org/settings | python3 -c \
  'import json,sys; s=json.load(sys.stdin); s["wireguardDevices"]=True; print(json.dumps(s))')
rest "$owner_token" PUT /org/settings "$settings" >/dev/null
gw_id=$(status | jget 'v["device"]["id"]')
route_id=$(rest "$owner_token" POST "/org/devices/$gw_id/routes" '{"cidr":"10.82.0.0/24"}' | jget 'v["id"]')
mapped=$(rest "$owner_token" PATCH "/org/devices/$gw_id/routes/$route_id" '{"approved":true,"virtual":true}' |
  jget 'v["virtualCidr"]')
web=http://${mapped%.0/24}.10:8080/
res_id=$(rest "$owner_token" POST /org/resources \
  "{\"name\":\"lan\",\"description\":\"\",\"kind\":\"subnet\",\"cidr\":\"10.82.0.0/24\",\"gatewayDeviceId\":\"$gw_id\"}" |
  jget 'v["id"]')
rest "$owner_token" POST /org/access-rules \
  "{\"approvalRequired\":false,\"description\":\"\",\"path\":\"any\",\"portIds\":[],\"resourceId\":\"$res_id\",\"subject\":{\"type\":\"user\",\"id\":\"user-member\"}}" >/dev/null
rest "$owner_token" PATCH "/org/devices/$gw_id" \
  '{"flags":["wireguard"],"wireguard":{"endpoint":"10.83.0.1","maxDevices":10000}}' >/dev/null
extra=${EXTRA:-0}
if ((extra > 0)); then
  t=$(now)
  for i in $(seq "$extra"); do
    rest "$member_token" POST /me/wireguard-devices "{\"platform\":\"other\",\"name\":\"extra-$i\"}" >/dev/null
  done
  hosted_count() { status | jget 'len(v["wireguard"]["devices"])'; }
  enrolled_count() { grep -c ": enrolled$" "$RUN/gw.log" || true; }
  all_enrolled() { (($(enrolled_count) >= extra)); }
  wait_for 600 all_enrolled
  echo "extra: $extra devices made and enrolled on the gateway in $(echo "$(now) - $t" | bc) s"
fi
rest "$member_token" POST /me/wireguard-devices '{"platform":"other"}' | jget 'v["config"]["conf"]' >"$RUN/${P}w.conf"
chmod 600 "$RUN/${P}w.conf"

# The client.
mkdir -p "$RUN/bin"
printf '#!/bin/sh\ncat >/dev/null\n' >"$RUN/bin/resolvconf"
chmod 755 "$RUN/bin/resolvconf"
t0=$(now)
ip netns exec "$C" env PATH="$RUN/bin:$PATH" WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go \
  taskset -c "$iperf_cpus" wg-quick up "$RUN/${P}w.conf" >"$RUN/wgquick.log" 2>&1
has_handshake() { ip netns exec "$C" wg show "${P}w" latest-handshakes | awk '{exit !($2 > 0)}'; }
answers() { ip netns exec "$C" curl -s -o /dev/null --max-time 2 -w '%{http_code}' "$web" | grep -q 200; }
wait_for 20 has_handshake
t1=$(now)
wait_for 60 answers
t2=$(now)
echo "hosted: wg-quick up to first handshake $(echo "$t1 - $t0" | bc) s, to the first HTTP answer $(echo "$t2 - $t0" | bc) s"

# The hub: wireguard-go in the gateway's namespace routing to the network.
wg genkey >"$RUN/hub.key"
wg genkey >"$RUN/cl.key"
hub_pub=$(wg pubkey <"$RUN/hub.key") cl_pub=$(wg pubkey <"$RUN/cl.key")
mkdir -p /var/run/wireguard
ip netns exec "$G" wireguard-go -f "${P}h" >"$RUN/hub.log" 2>&1 &
hub_pid=$!
PIDS+=("$hub_pid")
ip netns exec "$C" taskset -c "$iperf_cpus" wireguard-go -f "${P}k" >"$RUN/hubcl.log" 2>&1 &
PIDS+=("$!")
wait_for 5 test -S "/var/run/wireguard/${P}h.sock"
wait_for 5 test -S "/var/run/wireguard/${P}k.sock"
ip netns exec "$G" wg set "${P}h" listen-port 51821 private-key "$RUN/hub.key" peer "$cl_pub" allowed-ips 10.84.0.2/32
ip -n "$G" addr add 10.84.0.1/24 dev "${P}h"
ip -n "$G" link set "${P}h" mtu 1280 up
ip netns exec "$C" wg set "${P}k" private-key "$RUN/cl.key" peer "$hub_pub" endpoint 10.83.0.1:51821 \
  allowed-ips 10.82.0.0/24
ip -n "$C" addr add 10.84.0.2/32 dev "${P}k"
ip -n "$C" link set "${P}k" mtu 1280 up
ip -n "$C" route add 10.82.0.0/24 dev "${P}k"
hub_t0=$(now)
for i in $(seq "$extra"); do
  echo "peer $(wg genkey | wg pubkey) allowed-ips 10.85.$((i / 250)).$((i % 250 + 1))/32"
done | xargs -r -L 50 ip netns exec "$G" wg set "${P}h" 2>/dev/null || true
hub_t0=$(now)
ip netns exec "$C" ping -c 1 -W 5 10.82.0.10 >/dev/null
hub_has_handshake() { ip netns exec "$C" wg show "${P}k" latest-handshakes | awk '{exit !($2 > 0)}'; }
wait_for 10 hub_has_handshake
echo "hub: client set up to its first handshake $(echo "$(now) - $hub_t0" | bc) s, with $extra other peers"

# Throughput and pings, each path with its gateway pinned.
taskset -a -cp "$gw_cpus" "$gw_pid" >/dev/null
taskset -a -cp "$gw_cpus" "$hub_pid" >/dev/null
measure() {  # NAME ADDRESS PID
  local before after rate p50
  before=$(cpu_secs "$3")
  rate=$(ip netns exec "$C" taskset -c "$iperf_cpus" iperf3 -J -t "$secs" -c "$2" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"])')
  after=$(cpu_secs "$3")
  # The policy passes TCP and UDP to a routed network, not ICMP: the round
  # trip is a TCP connect's (curl's time_connect), 100 times.
  p50=$(for _ in $(seq 100); do
    ip netns exec "$C" curl -s -o /dev/null --max-time 5 -w '%{time_connect}\n' "http://$2:8080/"
  done | sort -n | awk '{v[NR]=$1} END{printf "%.3f", v[int((NR+1)/2)] * 1000}')
  python3 -c "import sys; r=float(sys.argv[2]); c=float(sys.argv[4])-float(sys.argv[3]);
print(f'{sys.argv[1]}: {r/1e9:.3f} Gbit/s, gateway CPU {c:.2f} s = {c/(r*float(sys.argv[5])/1e9):.2f} s per Gbit, TCP connect p50 {sys.argv[6]} ms')" \
    "$1" "$rate" "$before" "$after" "$secs" "$p50"
}
measure hosted "${mapped%.0/24}.10" "$gw_pid"
measure hub 10.82.0.10 "$hub_pid"
taskset -a -cp 0-10 "$gw_pid" >/dev/null

# Wake latency: the nested node stops after 1 s without traffic; the next
# request starts it.
stopped() { [ "$(status | jget 'v["wireguard"]["devices"][0]["state"]')" = stopped ]; }
lat=()
for i in $(seq "$wakes"); do
  wait_for 30 stopped
  t=$(ip netns exec "$C" curl -s -o /dev/null --max-time 20 -w '%{http_code} %{time_total}' "$web" || true)
  lat+=("${t#* }")
  [ "${t%% *}" = 200 ] || echo "wake $i: HTTP ${t%% *}"
done
printf '%s\n' "${lat[@]}" | sort -n | awk '{v[NR]=$1} END{printf "wake: %d wakes, p50 %.2f s, p99 %.2f s, max %.2f s\n", NR, v[int((NR+1)/2)], v[int(NR*0.99+0.999)], v[NR]}'
