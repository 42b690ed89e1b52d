#!/usr/bin/env bash
# Requests per second for GET /healthz over TLS with keep-alive, through
# the HTTPS front's test server: HTTP/1.1 with wrk and HTTP/2 with h2load,
# on one server thread and on every core. Loopback only.
#
#   bench/healthz_tls.sh [BUILD_DIR]     (a release build; default build/release)
set -euo pipefail
BUILD=${1:-build/release}
SERVER=$BUILD/internal/server/km-front-test-server
[ -x "$SERVER" ] || { echo "missing $SERVER: build the release type first" >&2; exit 1; }
command -v wrk >/dev/null && command -v h2load >/dev/null ||
  { echo "needs wrk and h2load (Debian packages wrk, nghttp2-client)" >&2; exit 1; }
RUN=$(mktemp -d)
PID=
trap '[ -n "$PID" ] && kill "$PID" 2>/dev/null; rm -rf "$RUN"' EXIT

for threads in 1 "$(nproc)"; do
  "$SERVER" --data-dir "$RUN/data" --threads "$threads" 2>"$RUN/log" &
  PID=$!
  for _ in $(seq 50); do grep -q msg=listening "$RUN/log" && break; sleep 0.1; done
  PORT=$(grep -o 'https=[^ ]*' "$RUN/log" | head -1 | sed 's/.*://')
  URL=https://127.0.0.1:$PORT/healthz
  echo "server threads: $threads"
  printf '  HTTP/1.1 (wrk):   '; wrk -t2 -c32 -d5s "$URL" | awk '/Requests\/sec/ {print $2 " req/s"}'
  printf '  HTTP/2 (h2load):  '; h2load -n 300000 -c 32 -m 10 -t 2 "$URL" | awk '/^finished/ {print $4 " req/s"}'
  kill -TERM "$PID"; wait "$PID" || true; PID=
  rm -f "$RUN/log"
done
