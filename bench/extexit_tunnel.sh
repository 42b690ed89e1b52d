#!/usr/bin/env bash
# Downloads through the external exits, each beside its reference, in one
# run:
#   WireGuard: a download from nginx in X through the exit's Dial in G,
#     beside the same download by curl in G2 over a wireguard-go client
#     interface; both against one wireguard-go server in X. Printed: the
#     rate of each and its CPU seconds per Gbit/s (our process; wireguard-go
#     plus curl for the reference).
#   OpenVPN: a download through the exit's Dial in G beside curl
#     --interface over the same tunnel (server in O, nginx in I behind it).
#
#   bench/extexit_tunnel.sh BUILD_DIR [SIZE]     (SIZE for truncate, 1G)
#
# Client processes are pinned to CLIENT_CPU (11), servers to SERVER_CPU (12).
# Needs root, wireguard-go, wg, openvpn, easy-rsa, nginx and curl.
set -euo pipefail
build=$1 size=${2:-1G}
dl=$build/bench/extexit_download
ccpu=${CLIENT_CPU:-11} scpu=${SERVER_CPU:-12}
P=kmxb$(printf '%x' $(($$ % 4096)))
X=${P}x G=${P}g G2=${P}h O=${P}o I=${P}i
RUN=$(mktemp -d)
PIDS=()
NETNS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.3
  for n in "${NETNS[@]}"; do
    ip netns pids "$n" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del "$n" 2>/dev/null || true
    rm -rf "/etc/netns/$n"
  done
  rm -f /var/run/wireguard/"$P"*.sock
  rm -rf "$RUN"
}
trap cleanup EXIT
ns_new() { ip netns add "$1" && NETNS+=("$1") && ip -n "$1" link set lo up; }
cpu_secs() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"; }
wait_for() { local end=$((SECONDS + 20)); until "$@" >/dev/null 2>&1; do ((SECONDS < end)) || return 1; sleep 0.1; done; }
veth() { ip link add "$P$2" netns "$1" type veth peer name "$P$4" netns "$3"
  ip -n "$1" addr add "$5" dev "$P$2"; ip -n "$3" addr add "$6" dev "$P$4"
  ip -n "$1" link set "$P$2" up; ip -n "$3" link set "$P$4" up; }
nginx_in() { local ns=$1 at=$2 root=$RUN/nginx-$1
  mkdir -p "$root/www" && truncate -s "$size" "$root/www/big" && echo ok >"$root/www/index.html"
  cat >"$root/nginx.conf" <<CONF
user root; worker_processes 1; error_log $root/error.log; pid $root/nginx.pid;
events { worker_connections 64; }
http { access_log off; sendfile on; client_body_temp_path $root; proxy_temp_path $root;
  fastcgi_temp_path $root; uwsgi_temp_path $root; scgi_temp_path $root;
  server { listen $at; root $root/www; } }
CONF
  ip netns exec "$ns" taskset -c "$scpu" nginx -c "$root/nginx.conf" -g 'daemon off;' >"$root/out.log" 2>&1 &
  PIDS+=("$!")
  wait_for ip netns exec "$ns" curl -sf "http://$at/index.html"; }

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
# ---- WireGuard ----
ns_new "$X"; ns_new "$G"; ns_new "$G2"
veth "$X" a "$G" b 10.216.0.1/24 10.216.0.2/24
veth "$X" c "$G2" d 10.217.0.1/24 10.217.0.2/24
umask 077
for k in s e r; do wg genkey >"$RUN/k$k"; wg pubkey <"$RUN/k$k" >"$RUN/p$k"; done
mkdir -p /var/run/wireguard
ip netns exec "$X" taskset -c "$scpu" wireguard-go -f "${P}ws" >"$RUN/ws.log" 2>&1 & PIDS+=("$!")
ip netns exec "$G2" taskset -c "$ccpu" wireguard-go -f "${P}wr" >"$RUN/wr.log" 2>&1 & gopid=$!; PIDS+=("$gopid")
wait_for test -S "/var/run/wireguard/${P}ws.sock" -a -S "/var/run/wireguard/${P}wr.sock"
ip netns exec "$X" wg set "${P}ws" listen-port 51820 private-key "$RUN/ks" \
  peer "$(cat "$RUN/pe")" allowed-ips 10.2.0.2/32 peer "$(cat "$RUN/pr")" allowed-ips 10.2.0.3/32
ip -n "$X" addr add 10.2.0.1/24 dev "${P}ws"; ip -n "$X" link set "${P}ws" up mtu 1420
ip netns exec "$G2" wg set "${P}wr" private-key "$RUN/kr" peer "$(cat "$RUN/ps")" endpoint 10.217.0.1:51820 allowed-ips 10.2.0.0/24
ip -n "$G2" addr add 10.2.0.3/24 dev "${P}wr"; ip -n "$G2" link set "${P}wr" up mtu 1420
nginx_in "$X" 10.2.0.1:80
cat >"$RUN/exit.conf" <<CONF
[Interface]
PrivateKey = $(cat "$RUN/ke")
Address = 10.2.0.2/32
[Peer]
PublicKey = $(cat "$RUN/ps")
AllowedIPs = 0.0.0.0/0
Endpoint = 10.216.0.1:51820
CONF
echo "== WireGuard exit: Dial in G (core $ccpu), wireguard-go server in X (core $scpu)"
ip netns exec "$G" taskset -c "$ccpu" "$dl" wireguard "$RUN/exit.conf" 10.2.0.1:80 /big
echo "== wireguard-go client interface in G2: curl"
ip netns exec "$G2" curl -sf -o /dev/null http://10.2.0.1/index.html
c0=$(cpu_secs "$gopid")
out=$( (ip netns exec "$G2" taskset -c "$ccpu" curl -s -o /dev/null -w '%{size_download} %{time_total}\n' http://10.2.0.1/big; times) )
c1=$(cpu_secs "$gopid")
echo "$out" | awk -v g0="$c0" -v g1="$c1" 'NR==1 {b=$1; t=$2} NR==3 {split($0, a, /[ms]+/);
  cu = a[1]*60 + a[2] + a[3]*60 + a[4]}
  END { gbps = b*8/t/1e9; cpu = (g1-g0) + cu;
        printf "curl: bytes %d seconds %.3f gbps %.3f cpu %.3f (wireguard-go %.3f) cpu_per_gbps %.3f\n", b, t, gbps, cpu, g1-g0, cpu/gbps }'

# ---- OpenVPN ----
ns_new "$O"; ns_new "$I"
veth "$G" e "$O" f 10.218.0.2/24 10.218.0.1/24
veth "$O" g "$I" h 10.219.0.1/24 10.219.0.2/24
ip netns exec "$O" sysctl -qw net.ipv4.ip_forward=1
ip netns exec "$O" nft add table ip "${P}nat"
ip netns exec "$O" nft add chain ip "${P}nat" post '{ type nat hook postrouting priority 100; }'
ip netns exec "$O" nft add rule ip "${P}nat" post ip saddr 10.98.0.0/24 oifname "${P}g" masquerade
pki=$RUN/pki; mkdir -p "$pki"
( cd "$pki" && make-cadir ers >/dev/null && cd ers && export EASYRSA_BATCH=1 EASYRSA_ALGO=ec EASYRSA_CURVE=prime256v1 &&
  ./easyrsa init-pki && ./easyrsa build-ca nopass && ./easyrsa build-server-full server nopass &&
  ./easyrsa build-client-full client1 nopass && openvpn --genkey tls-crypt "$pki/tc.key" ) >/dev/null 2>&1
e=$pki/ers/pki
cat >"$RUN/server.conf" <<CONF
dev tun
proto udp
local 10.218.0.1
port 1194
dh none
ca $e/ca.crt
cert $e/issued/server.crt
key $e/private/server.key
tls-crypt $pki/tc.key
server 10.98.0.0 255.255.255.0
topology subnet
verb 1
CONF
ip netns exec "$O" taskset -c "$scpu" openvpn --config "$RUN/server.conf" >"$RUN/ovpn.log" 2>&1 & PIDS+=("$!")
wait_for grep -q "Initialization Sequence Completed" "$RUN/ovpn.log"
nginx_in "$I" 10.219.0.2:80
{ printf 'client\nproto udp\nremote 10.218.0.1 1194\nnobind\nremote-cert-tls server\n'
  printf '<ca>\n'; cat "$e/ca.crt"; printf '</ca>\n<cert>\n'; cat "$e/issued/client1.crt"; printf '</cert>\n<key>\n'
  cat "$e/private/client1.key"; printf '</key>\n<tls-crypt>\n'; cat "$pki/tc.key"; printf '</tls-crypt>\n'; } >"$RUN/client.ovpn"
echo "== OpenVPN exit in G (core $ccpu, openvpn with it), server in O (core $scpu)"
ip netns exec "$G" taskset -c "$ccpu" "$dl" openvpn "$RUN/client.ovpn" "$RUN/exits" "${P}t" 10.219.0.2:80 /big
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
