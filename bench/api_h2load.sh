#!/usr/bin/env bash
# The REST API end to end: an authenticated GET
# /api/v1/org/audit-events?limit=20 (a personal access token as bearer,
# resolved, checked and validated by the pipeline, one page read from the
# database), GET /api/v1/me with the web session of an owner signed in by
# password, and the public sign-in pages, beside GET /healthz of the same
# server, all over HTTP/2 with
# keep-alive (h2load). The server runs on the processors of
# KM_BENCH_SERVER_CPUS (default 0), the load on the others; each figure is
# requests a second with the server's CPU seconds per 1000 requests.
# Loopback only.
#
#   bench/api_h2load.sh [BUILD_DIR]     (a release build; default build/release)
#
# KM_BENCH_REQUESTS (default 100000) sets the requests per case.
set -euo pipefail

BUILD=${1:-build/release}
SERVER=$BUILD/cmd/kestramar-server/kestramar-server
SEED=$BUILD/tests/api/km-api-seed
for f in "$SERVER" "$SEED"; do
  [ -x "$f" ] || { echo "missing $f: build kestramar-server and km-api-seed first" >&2; exit 1; }
done
for tool in h2load taskset; do
  command -v "$tool" >/dev/null || { echo "needs $tool (nghttp2-client, util-linux)" >&2; exit 1; }
done
SERVER_CPUS=${KM_BENCH_SERVER_CPUS:-0}
LOAD_CPUS=${KM_BENCH_LOAD_CPUS:-2-$(($(nproc) - 1))}
N=${KM_BENCH_REQUESTS:-100000}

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
URL=https://api.bench.test
PASSWORD="bench owner password"
KM_SEED_OWNER_PASSWORD=$PASSWORD "$SEED" "$RUN/data" "$KEY" "$URL" 300 >"$RUN/seed"
TOKEN=$(sed -n 's/^alpha_token=//p' "$RUN/seed")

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
# A web session of alpha's owner, signed in by password.
curl -sk --max-time 20 -c "$RUN/jar" -H 'X-Kestramar-CSRF: 1' -H 'Content-Type: application/json' \
  --data "{\"email\":\"alpha@example.test\",\"password\":\"$PASSWORD\",\"slug\":\"alpha\"}" \
  "https://$ADDR/api/v1/public/login/password" >/dev/null
SESSION=$(awk '$6 == "__Host-kestramar_session" {print $7}' "$RUN/jar")
[ -n "$SESSION" ] || { echo "the owner's sign-in failed" >&2; exit 1; }

cpu_ticks() { awk '{print $14 + $15}' "/proc/$PID/stat"; }
HZ=$(getconf CLK_TCK)
measure() {
  local name=$1
  shift
  local before after out rps
  before=$(cpu_ticks)
  out=$(taskset -c "$LOAD_CPUS" h2load -n "$N" -c 16 -m 16 -t 4 "$@" 2>&1)
  after=$(cpu_ticks)
  rps=$(echo "$out" | sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p')
  local ok
  ok=$(echo "$out" | sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p')
  printf '%-8s %10s req/s  %6.3f CPU s per 1000  (%s of %s answered 2xx)\n' "$name" "$rps" \
    "$(echo "($after - $before) / $HZ * 1000 / $N" | bc -l)" "$ok" "$N"
}
echo "server on CPUs $SERVER_CPUS, load on $LOAD_CPUS; $(uptime)"
measure healthz "https://$ADDR/healthz"
measure audit "https://$ADDR/api/v1/org/audit-events?limit=20" -H "Authorization: Bearer $TOKEN"
# The caller's description with a web session (the session, the
# organisation, the user with its passkey count and teams).
measure me "https://$ADDR/api/v1/me" -H "Cookie: __Host-kestramar_session=$SESSION"
# The sign-in pages before anyone is signed in.
measure meta "https://$ADDR/api/v1/public/meta"
measure puborg "https://$ADDR/api/v1/public/orgs/alpha"
measure options "https://$ADDR/api/v1/public/login/options"
