#!/usr/bin/env bash
# The SSH server beside dropbear on the same core: time of a login that runs
# `true` and exits, and throughput of 256 MiB through `cat`. Both servers run
# in one mount namespace with their own passwd and group files (user kmbench,
# uid 4243, home in a temporary folder), so that nothing of the machine's
# changes; the client runs on another core.
#
#   bench/ssh_bench.sh [BUILD_DIR]   (default build/rel; needs km-ssh-testserver)
#   SERVER_CORE (default 11), CLIENT_CORE (default 12), RUNS (default 20)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/rel}
server_core=${SERVER_CORE:-11}
client_core=${CLIENT_CORE:-12}
runs=${RUNS:-20}
server=$build/internal/agent/km-ssh-testserver
[ -x "$server" ] || { echo "ssh_bench: build km-ssh-testserver in $build first" >&2; exit 2; }
command -v dropbear >/dev/null || { echo "ssh_bench: dropbear is missing (scripts/setup.sh --bench)" >&2; exit 2; }

if [ -z "${KM_SSH_BENCH_INSIDE:-}" ]; then
  tmp=$(mktemp -d /tmp/km-sshbench-XXXXXX)
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/etc" "$tmp/home/.ssh" "$tmp/state"
  echo "root:x:0:0:root:/root:/bin/sh" >"$tmp/etc/passwd"
  echo "kmbench:x:4243:4243::$tmp/home:/bin/sh" >>"$tmp/etc/passwd"
  printf 'root:x:0:\nkmbench:x:4243:\n' >"$tmp/etc/group"
  ssh-keygen -q -t ed25519 -N '' -f "$tmp/id"
  cp "$tmp/id.pub" "$tmp/home/.ssh/authorized_keys"
  chmod 700 "$tmp/home/.ssh"
  chmod 755 "$tmp" "$tmp/home"
  chown -R 4243:4243 "$tmp/home"
  dropbearkey -t ed25519 -f "$tmp/dropbear_key" >/dev/null 2>&1
  KM_SSH_BENCH_INSIDE=$tmp unshare --mount sh -c \
    'mount --bind "$KM_SSH_BENCH_INSIDE/etc/passwd" /etc/passwd && mount --bind "$KM_SSH_BENCH_INSIDE/etc/group" /etc/group && exec "$0" "$@"' \
    "$0" "$build"
  exit $?
fi

tmp=$KM_SSH_BENCH_INSIDE
exec 3< <(sleep infinity)
taskset -c "$server_core" "$server" "$tmp/state" --rules "100.64.0.0/24=kmbench" 100.64.0.7:5555 <&3 >"$tmp/ours.out" 2>&1 &
ours=$!
dport=$((20000 + RANDOM % 20000))
taskset -c "$server_core" dropbear -F -E -s -p "127.0.0.1:$dport" -r "$tmp/dropbear_key" 2>"$tmp/dropbear.err" &
db=$!
trap 'kill $ours $db 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q '^ready' "$tmp/ours.out" 2>/dev/null && break; sleep 0.1; done
oport=$(awk '/^port /{print $3}' "$tmp/ours.out")

ssh_to() {  # PORT ARGS...
  local port=$1
  shift
  taskset -c "$client_core" ssh -F none -o BatchMode=yes -o LogLevel=ERROR -i "$tmp/id" -o UserKnownHostsFile=/dev/null \
    -o StrictHostKeyChecking=no -p "$port" kmbench@127.0.0.1 "$@"
}
login_ms() {  # PORT: median of RUNS logins running `true`
  local port=$1 t0 t1
  for _ in $(seq "$runs"); do
    t0=$(date +%s%N)
    ssh_to "$port" true
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000))
  done | sort -n | awk '{a[NR]=$1} END {printf "%.2f", a[int((NR+1)/2)]/1000}'
}
throughput() {  # PORT: MiB/s of 256 MiB through cat
  local port=$1 t0 t1
  t0=$(date +%s%N)
  head -c 268435456 /dev/zero | ssh_to "$port" cat | wc -c >"$tmp/bytes"
  t1=$(date +%s%N)
  [ "$(cat "$tmp/bytes")" = 268435456 ] || { echo "ssh_bench: short copy on port $port" >&2; exit 1; }
  awk -v ns=$((t1 - t0)) 'BEGIN {printf "%.1f", 256 / (ns / 1e9)}'
}
ssh_to "$oport" true
ssh_to "$dport" true
echo "load: $(cut -d' ' -f1-3 /proc/loadavg); server core $server_core, client core $client_core, $runs logins each"
for round in 1 2; do
  echo "round $round: login ms (median) ours $(login_ms "$oport") dropbear $(login_ms "$dport");" \
    "MiB/s through cat ours $(throughput "$oport") dropbear $(throughput "$dport")"
done
