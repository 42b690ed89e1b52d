#!/usr/bin/env bash
# GET /healthz over TLS through the HTTPS front's test server, on one core
# and on several, with the load generators pinned to other cores:
#   h2     HTTP/2 requests a second (h2load -c 64 -m 16, 4 threads)
#   h1     HTTP/1.1 requests a second with keep-alive (wrk -t4 -c64), and
#   h1p99  its 99th percentile latency in milliseconds
#   full   full TLS 1.3 handshakes a second, one request each (parallel
#          openssl s_time -new), on one core
#   resume new connections a second, one request each with a resumed
#          session (wrk -t4 -c64 and "Connection: close"), on several cores
# Loopback only.
#
#   bench/healthz_tls.sh [--nginx] [BUILD_DIR]     (a release build; default build/release)
#
# --nginx measures nginx beside our server in the same run: the same
# certificate (our server's self-signed ECDSA P-256 one), the same load and
# pinning, /healthz a 2-byte file, started from a generated configuration
# in a temporary directory as the calling user, in alternating rounds. It
# keeps a connection for a million requests (keepalive_requests; its own
# 1000 would end every HTTP/2 connection of h2load, which does not
# reconnect, within the first second), as our server keeps them for any
# number; KM_BENCH_NGINX_TUNED=1 also answers /healthz from the
# configuration ("return 200") instead of the file. Each
# figure is printed as min/median/max over the rounds with the ratio of the
# medians (ours/nginx; for h1p99 lower is better). Without nginx installed
# (scripts/setup.sh --bench installs it) only our server is measured.
#
# KM_BENCH_ROUNDS (default 3) and KM_BENCH_SECONDS (default 5 per case) set
# the length of the run; KM_BENCH_CASES (default "h2 h1 full resume") the
# cases measured; KM_BENCH_RAW=1 also prints every round's figures.
# On a machine with fewer than 8 processors the "several cores" layout uses
# half of them and the load the other half.
set -euo pipefail
. "$(dirname "$0")/nginx_conf.sh"
. "$(dirname "$0")/stats_awk.sh"

NGINX_SIDE=0
if [ "${1:-}" = "--nginx" ]; then
  NGINX_SIDE=1
  shift
fi
BUILD=${1:-build/release}
ROUNDS=${KM_BENCH_ROUNDS:-3}
SECS=${KM_BENCH_SECONDS:-5}
CASES=" ${KM_BENCH_CASES:-h2 h1 full resume} "
SERVER=$BUILD/internal/server/km-front-test-server
[ -x "$SERVER" ] || { echo "missing $SERVER: build the release type first" >&2; exit 1; }
for tool in wrk h2load openssl taskset; do
  command -v "$tool" >/dev/null ||
    { echo "needs $tool (Debian packages wrk, nghttp2-client, openssl, util-linux; scripts/setup.sh --bench)" >&2; exit 1; }
done
if ((NGINX_SIDE)) && ! command -v nginx >/dev/null; then
  echo "nginx is not installed (scripts/setup.sh --bench installs it): measuring our server only"
  NGINX_SIDE=0
fi

CPUS=$(nproc)
if ((CPUS < 2)); then
  echo "needs at least 2 processors, to keep the server and the load apart" >&2
  exit 1
fi
WIDE=$((CPUS >= 8 ? 4 : CPUS / 2))
LOAD_CPUS="$WIDE-$((CPUS - 1))"
NGINX_LIMITS="keepalive_requests 1000000;" NGINX_ANSWER=""
if [ "${KM_BENCH_NGINX_TUNED:-0}" = 1 ]; then
  NGINX_ANSWER='return 200 "ok";'
fi
declare -A LAYOUT=([1]="0" [$WIDE]="0-$((WIDE - 1))")

RUN=$(mktemp -d)
PID=
stop_server() {
  if [ -n "$PID" ]; then
    kill -TERM "$PID" 2>/dev/null || true
    wait "$PID" 2>/dev/null || true
    PID=
  fi
}
trap 'stop_server; rm -rf "$RUN"' EXIT
RESULTS=$RUN/results

# Starts our server on the processors $1; sets PID and PORT.
start_ours() {
  taskset -c "$1" "$SERVER" --data-dir "$RUN/data" 2>"$RUN/ours.log" &
  PID=$!
  for _ in $(seq 100); do grep -q msg=listening "$RUN/ours.log" && break; sleep 0.1; done
  PORT=$(grep -o 'https=[^ ]*' "$RUN/ours.log" | head -1 | sed 's/.*://')
  [ -n "$PORT" ] || { echo "our server did not start:" >&2; cat "$RUN/ours.log" >&2; exit 1; }
}

# Starts nginx with $2 workers on the processors $1; sets PID and PORT.
start_nginx() {
  local dir=$RUN/nginx
  mkdir -p "$dir/www"
  printf ok >"$dir/www/healthz"
  for _ in 1 2 3 4 5; do
    PORT=$((20000 + RANDOM % 20000))
    nginx_conf "$dir" "$2" "  $NGINX_LIMITS
  server {
    listen 127.0.0.1:$PORT ssl http2;
    ssl_certificate $RUN/data/tls/selfsigned.crt;
    ssl_certificate_key $RUN/data/tls/selfsigned.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $dir/www;
    location = /healthz { default_type text/plain; $NGINX_ANSWER }
  }"
    : >"$dir/error.log"
    taskset -c "$1" nginx -c "$dir/nginx.conf" -p "$dir" -e "$dir/error.log" &
    PID=$!
    for _ in $(seq 50); do
      curl -sk -o /dev/null "https://127.0.0.1:$PORT/healthz" && return 0
      kill -0 "$PID" 2>/dev/null || break
      sleep 0.1
    done
    stop_server
    grep -q "in use" "$dir/error.log" || break
  done
  echo "nginx did not start:" >&2
  cat "$dir/error.log" >&2
  exit 1
}

URL() { echo "https://127.0.0.1:$PORT/healthz"; }

load() { taskset -c "$LOAD_CPUS" "$@"; }

wanted() { [[ "$CASES" == *" $1 "* ]]; }

# The figures of one server ($1) on one layout ($2 processors).
measure() {
  local who=$1 n=$2 out
  if wanted h2; then
    out=$(load h2load -D "$SECS" --warm-up-time=1 -c 64 -m 16 -t 4 "$(URL)" 2>&1)
    echo "h2-$n $who $(awk '/^finished/ {print $4}' <<<"$out")" >>"$RESULTS"
  fi
  if wanted h1; then
    out=$(load wrk -t4 -c64 -d"${SECS}s" --latency "$(URL)")
    echo "h1-$n $who $(awk '/Requests\/sec/ {print $2}' <<<"$out")" >>"$RESULTS"
    echo "h1p99-$n $who $(awk '$1 == "99%" {v = $2; if (v ~ /us$/) v = v / 1000; else if (v ~ /ms$/) v = v + 0; else if (v ~ /s$/) v = v * 1000; print v}' <<<"$out")" >>"$RESULTS"
  fi
  if ((n == 1)) && wanted full; then
    # Eight sequential clients per load processor keep one server core busy.
    local procs=$((8 * (CPUS - WIDE))) t0 t1 total=0
    t0=$(date +%s.%N)
    for i in $(seq "$procs"); do
      load openssl s_time -connect "127.0.0.1:$PORT" -new -tls1_3 -time "$SECS" -www /healthz \
        >"$RUN/stime.$i" 2>&1 &
    done
    wait $(jobs -p | grep -v "^$PID\$")
    t1=$(date +%s.%N)
    for i in $(seq "$procs"); do
      total=$((total + $(awk '/connections in .* real seconds/ {print $1}' "$RUN/stime.$i" | tail -1)))
    done
    echo "full-$n $who $(awk -v c="$total" -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", c / (b - a)}')" >>"$RESULTS"
  elif ((n > 1)) && wanted resume; then
    out=$(load wrk -t4 -c64 -d"${SECS}s" -H 'Connection: close' "$(URL)")
    echo "resume-$n $who $(awk '/Requests\/sec/ {print $2}' <<<"$out")" >>"$RESULTS"
  fi
}

# Our server writes the certificate nginx presents too.
start_ours 0
stop_server

echo "server on processors ${LAYOUT[1]} and ${LAYOUT[$WIDE]}, load on $LOAD_CPUS; $ROUNDS rounds of ${SECS}s per case"
uptime
for round in $(seq "$ROUNDS"); do
  order="ours"
  ((NGINX_SIDE)) && { ((round % 2)) && order="ours nginx" || order="nginx ours"; }
  for who in $order; do
    for n in 1 "$WIDE"; do
      if [ "$who" = ours ]; then start_ours "${LAYOUT[$n]}"; else start_nginx "${LAYOUT[$n]}" "$n"; fi
      measure "$who" "$n"
      stop_server
    done
  done
  echo "round $round done"
done
uptime

# min/median/max of each case and server, and the ratio of the medians.
summary() {
  local c
  for c in h2-1 h1-1 h1p99-1 full-1 "h2-$WIDE" "h1-$WIDE" "h1p99-$WIDE" "resume-$WIDE"; do
    awk -v c="$c" -v both="$NGINX_SIDE" '
      '"$BENCH_AWK_STATS"'
      $1 == c && $2 == "ours" { ours = ours " " $3 }
      $1 == c && $2 == "nginx" { theirs = theirs " " $3 }
      END {
        o = stats(ours); om = med
        line = sprintf("%-10s %-26s", c, o)
        if (both) {
          x = stats(theirs); xm = med
          line = line sprintf(" %-26s %s", x, xm > 0 ? sprintf("%.2f", om / xm) : "-")
        }
        print line
      }' "$RESULTS"
  done
}
if ((NGINX_SIDE)); then
  printf '%-10s %-26s %-26s %s\n' case "ours min/median/max" "nginx min/median/max" "ratio"
else
  printf '%-10s %s\n' case "ours min/median/max"
fi
summary
if [ "${KM_BENCH_RAW:-0}" = 1 ]; then
  echo "rounds (case server figure, in the order measured):"
  cat "$RESULTS"
fi
