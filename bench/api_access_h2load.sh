#!/usr/bin/env bash
# An app's icon end to end: GET /api/v1/org/resources/{id}/icon of a 4 KiB
# PNG (a personal access token as bearer, resolved and checked by the
# pipeline, the image read from the database) over HTTP/2 with keep-alive
# (h2load), the server on one processor (KM_BENCH_SERVER_CPUS, default 0)
# and the load on the others. Prints requests a second (the per-core
# figure) and the server's CPU seconds per 1000 requests. Loopback only.
#
#   bench/api_access_h2load.sh [BUILD_DIR]   (a release build; default build/release)
#
# KM_BENCH_REQUESTS (default 200000) sets the requests.
set -euo pipefail

BUILD=${1:-build/release}
SERVER=$BUILD/cmd/kestramar-server/kestramar-server
SEED=$BUILD/tests/api/km-api-access-seed
for f in "$SERVER" "$SEED"; do
  [ -x "$f" ] || { echo "missing $f: build kestramar-server and km-api-access-seed first" >&2; exit 1; }
done
for tool in h2load taskset curl; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
SERVER_CPUS=${KM_BENCH_SERVER_CPUS:-0}
LOAD_CPUS=${KM_BENCH_LOAD_CPUS:-2-$(($(nproc) - 1))}
N=${KM_BENCH_REQUESTS:-200000}

RUN=$(mktemp -d)
PID=
cleanup() {
  if [ -n "$PID" ]; then
    kill -TERM "$PID" 2>/dev/null || true
    wait "$PID" 2>/dev/null || true
  fi
  rm -rf "$RUN"
}
trap cleanup EXIT

KEY=$(head -c 32 /dev/urandom | base64)
URL=https://access.bench.test
"$SEED" "$RUN/data" "$KEY" "$URL" >"$RUN/seed"
seed() { sed -n "s/^$1=//p" "$RUN/seed"; }
TOKEN=$(seed alpha_token)

env -i PATH="$PATH" KESTRAMAR_PUBLIC_URL=$URL KESTRAMAR_MASTER_KEY="$KEY" KESTRAMAR_DATA_DIR="$RUN/data" \
  KESTRAMAR_LISTEN_HTTPS=127.0.0.1:0 KESTRAMAR_LISTEN_HTTP=- \
  taskset -c "$SERVER_CPUS" "$SERVER" serve 2>"$RUN/log" &
PID=$!
for _ in $(seq 100); do
  grep -q 'msg=listening' "$RUN/log" && break
  sleep 0.1
done
ADDR=$(sed -n 's/.* https=\(127\.0\.0\.1:[0-9]*\).*/\1/p' "$RUN/log" | head -1)
[ -n "$ADDR" ] || { echo "the server did not start:" >&2; cat "$RUN/log" >&2; exit 1; }

api() { curl -sk --http2 -H "Authorization: Bearer $TOKEN" "$@"; }
APP=$(api -H 'Content-Type: application/json' -X POST "https://$ADDR/api/v1/org/resources" \
  --data "{\"name\":\"pictured\",\"description\":\"\",\"hostDeviceId\":\"$(seed alpha_device)\",\"ports\":[{\"protocol\":\"tcp\",\"portFrom\":443,\"portTo\":443,\"mode\":\"https\",\"name\":\"web\"}]}" |
  sed -n 's/.*"icon":"[^"]*","id":"\([0-9a-f-]\{36\}\)".*/\1/p')
[ -n "$APP" ] || { echo "no app made" >&2; exit 1; }
{ printf '\211PNG\r\n\032\n'; head -c 4088 /dev/zero; } >"$RUN/icon.png"
api -o "$RUN/put" -w '%{http_code}' -X PUT -H 'Content-Type: image/png' --data-binary "@$RUN/icon.png" \
  "https://$ADDR/api/v1/org/resources/$APP/icon" | grep -q 200 || { echo "icon not stored: $(cat "$RUN/put")" >&2; exit 1; }

cpu_ticks() { awk '{print $14 + $15}' "/proc/$PID/stat"; }
HZ=$(getconf CLK_TCK)
before=$(cpu_ticks)
out=$(taskset -c "$LOAD_CPUS" h2load -n "$N" -c 16 -m 16 -t 4 -H "Authorization: Bearer $TOKEN" \
  "https://$ADDR/api/v1/org/resources/$APP/icon" 2>&1)
after=$(cpu_ticks)
rps=$(echo "$out" | sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p')
ok=$(echo "$out" | sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p')
echo "server on CPUs $SERVER_CPUS, load on $LOAD_CPUS; $(uptime)"
printf 'icon  %10s req/s  %6.3f CPU s per 1000  (%s of %s answered 2xx)\n' "$rps" \
  "$(echo "($after - $before) / $HZ * 1000 / $N" | bc -l)" "$ok" "$N"
