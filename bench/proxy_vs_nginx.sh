#!/usr/bin/env bash
# One of our HTTPS proxies before a loopback application, beside nginx as
# a reverse proxy with the same certificate on the same core, in
# alternating rounds (and beside an older build of ours, when given):
#   h1     HTTP/1.1 requests a second with keep-alive (wrk -t2 -c64)
#   h2     HTTP/2 requests a second (h2load -c 64 -m 16 -t 2)
#   h1bad, h2bad  answers that were not 2xx or 3xx in those runs
#   p50    latency of one connection's requests in microseconds (wrk -c1),
#   p99    and its 99th percentile, beside the application's own ("app",
#          plain HTTP on loopback): what a proxy adds is its figure minus
#          the application's
# The proxy is a program taking "CERT KEY DOMAIN BACKEND_PORT LISTEN..."
# and printing "listening" once it serves (bench/sidecar_server,
# bench/entry_server); the certificate is a self-signed ECDSA P-256 one for
# "localhost". nginx sets the same forwarding headers and four constant
# identity headers. The application is an nginx answering "ok" from its
# configuration, on the load processors. Loopback only. Run through
# bench/sidecar_proxy.sh or bench/entry_proxy.sh, which name the program.
#
#   KM_PROXY_BIN=PROGRAM bench/proxy_vs_nginx.sh
#
# KM_PROXY_HEADER: a request header every request carries (the entry
# proxy's session cookie); KM_PROXY_BASELINE: an older build of the same
# program, measured as "old" in the same rounds; KM_BENCH_ROUNDS (default
# 3), KM_BENCH_SECONDS (default 5 per case), KM_BENCH_SERVER_CPU (default
# 11: ours and nginx), KM_BENCH_LOAD_CPUS (default 12-14: the load and the
# application; on one processor the load tools, not the proxy, were the
# limit).
set -euo pipefail
. "$(dirname "$0")/nginx_conf.sh"
. "$(dirname "$0")/stats_awk.sh"

ROUNDS=${KM_BENCH_ROUNDS:-3}
SECS=${KM_BENCH_SECONDS:-5}
SERVER_CPU=${KM_BENCH_SERVER_CPU:-11}
LOAD_CPUS=${KM_BENCH_LOAD_CPUS:-12-14}
PROXY=${KM_PROXY_BIN:?KM_PROXY_BIN names the proxy program}
BASELINE=${KM_PROXY_BASELINE:-}
HEADER=${KM_PROXY_HEADER:-}
[ -x "$PROXY" ] || { echo "missing $PROXY" >&2; exit 1; }
[ -z "$BASELINE" ] || [ -x "$BASELINE" ] || { echo "missing $BASELINE" >&2; exit 1; }
HEADER_ARGS=()
[ -z "$HEADER" ] || HEADER_ARGS=(-H "$HEADER")
for tool in wrk h2load nginx openssl taskset curl; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/setup.sh --bench)" >&2; exit 1; }
done

RUN=$(mktemp -d)
PID= APP_PID=
stop() {
  local p=$1
  [ -n "$p" ] || return 0
  kill -TERM "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
}
trap 'stop "$PID"; stop "$APP_PID"; rm -rf "$RUN"' EXIT
RESULTS=$RUN/results

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$RUN/key.pem" -out "$RUN/cert.pem" 2>/dev/null

# A port nothing listens on now, never one handed out before in this run
# (a proxy just stopped may still hold its last one for a moment): sets
# the variable named $1.
NEXT_PORT=$((20000 + RANDOM % 20000))
pick_port() {
  while :; do
    NEXT_PORT=$((NEXT_PORT + 1))
    [ -z "$(ss -Hltn "sport = :$NEXT_PORT" 2>/dev/null)" ] && break
  done
  printf -v "$1" '%s' "$NEXT_PORT"
}

# An nginx in $1 with the server block $3 on the processors $2; sets NPID.
run_nginx() {
  local dir=$1 cpus=$2 block=$3
  mkdir -p "$dir"
  nginx_conf "$dir" "1" "  keepalive_requests 1000000;
  $block"
  taskset -c "$cpus" nginx -c "$dir/nginx.conf" -p "$dir" -e "$dir/error.log" &
  NPID=$!
}

wait_url() {
  for _ in $(seq 100); do
    curl -sk -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "no answer from $1" >&2
  exit 1
}

pick_port APP_PORT
run_nginx "$RUN/app" "$LOAD_CPUS" "server { listen 127.0.0.1:$APP_PORT; location / { return 200 \"ok\"; } }"
APP_PID=$NPID
wait_url "http://127.0.0.1:$APP_PORT/"

# Starts the program $1 as ours; sets PORT and PID.
start_ours() {
  pick_port PORT
  taskset -c "$SERVER_CPU" "$1" "$RUN/cert.pem" "$RUN/key.pem" localhost "$APP_PORT" "127.0.0.1:$PORT" \
    >"$RUN/ours.out" 2>"$RUN/ours.log" &
  PID=$!
  for _ in $(seq 100); do grep -q listening "$RUN/ours.out" && return 0; sleep 0.1; done
  echo "$1 did not start:" >&2
  cat "$RUN/ours.log" >&2
  exit 1
}

start_nginx() {
  pick_port PORT
  rm -rf "$RUN/proxy"
  run_nginx "$RUN/proxy" "$SERVER_CPU" "
  upstream app { server 127.0.0.1:$APP_PORT; keepalive 16; }
  server {
    listen 127.0.0.1:$PORT ssl http2;
    ssl_certificate $RUN/cert.pem;
    ssl_certificate_key $RUN/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    location / {
      proxy_pass http://app;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_set_header Host \$http_host;
      proxy_set_header X-Forwarded-For \$remote_addr;
      proxy_set_header X-Forwarded-Host \$http_host;
      proxy_set_header X-Forwarded-Proto https;
      proxy_set_header X-Kestramar-User u1;
      proxy_set_header X-Kestramar-Email u1@bench.test;
      proxy_set_header X-Kestramar-Groups ops,dev;
      proxy_set_header X-Kestramar-Assertion e30.eyJzdWIiOiJ1MSJ9.sig;
    }
  }"
  PID=$NPID
  wait_url "https://localhost:$PORT/"
}

load() { taskset -c "$LOAD_CPUS" "$@"; }

# wrk's latency line $2 ("50%", "99%") of the output $1 in microseconds.
percentile() {
  awk -v p="$2" '$1 == p {v = $2; if (v ~ /us$/) v = v + 0; else if (v ~ /ms$/) v = v * 1000; else if (v ~ /s$/) v = v * 1000000; print v}' <<<"$1"
}

latency() {
  local who=$1 url=$2 out
  out=$(load wrk -t1 -c1 -d"${SECS}s" --latency "${HEADER_ARGS[@]}" "$url")
  echo "p50 $who $(percentile "$out" 50%)" >>"$RESULTS"
  echo "p99 $who $(percentile "$out" 99%)" >>"$RESULTS"
}

measure() {
  local who=$1 url="https://localhost:$PORT/" out
  out=$(load wrk -t2 -c64 -d"${SECS}s" "${HEADER_ARGS[@]}" "$url")
  echo "h1 $who $(awk '/Requests\/sec/ {print $2}' <<<"$out")" >>"$RESULTS"
  echo "h1bad $who $(awk '/Non-2xx or 3xx responses/ {n = $5} END {print n + 0}' <<<"$out")" >>"$RESULTS"
  out=$(load h2load -D "$SECS" --warm-up-time=1 -c 64 -m 16 -t 2 "${HEADER_ARGS[@]}" "$url" 2>&1)
  echo "h2 $who $(awk '/^finished/ {print $4}' <<<"$out")" >>"$RESULTS"
  echo "h2bad $who $(awk '/^status codes:/ {gsub(",", ""); print $7 + $9}' <<<"$out")" >>"$RESULTS"
  latency "$who" "$url"
}

# One answer through ours, once.
start_ours "$PROXY"
echo "through $(basename "$PROXY") the application answers: $(curl -sk "${HEADER_ARGS[@]}" -o /dev/null -w '%{http_code}' "https://localhost:$PORT/")"
stop "$PID"

contenders="ours nginx"
[ -z "$BASELINE" ] || contenders="ours old nginx"
echo "proxies on processor $SERVER_CPU, load and application on $LOAD_CPUS; $ROUNDS rounds of ${SECS}s per case"
uptime
for round in $(seq "$ROUNDS"); do
  # Each round in the other order.
  ((round % 2)) && order=$contenders || order=$(tr ' ' '\n' <<<"$contenders" | tac | tr '\n' ' ')
  for who in $order; do
    case $who in
      ours) start_ours "$PROXY" ;;
      old) start_ours "$BASELINE" ;;
      nginx) start_nginx ;;
    esac
    measure "$who"
    stop "$PID"
    PID=
  done
  latency app "http://127.0.0.1:$APP_PORT/"
  echo "round $round done"
done
uptime

printf '%-6s %-26s %-26s %-26s %-12s %-12s %s\n' case "ours min/median/max" "old min/median/max" \
  "nginx min/median/max" "app median" "ours/nginx" "ours/old"
for c in h1 h2 h1bad h2bad p50 p99; do
  awk -v c="$c" '
    '"$BENCH_AWK_STATS"'
    $1 == c && $2 == "ours" { ours = ours " " $3 }
    $1 == c && $2 == "old" { old = old " " $3 }
    $1 == c && $2 == "nginx" { theirs = theirs " " $3 }
    $1 == c && $2 == "app" { app = app " " $3 }
    END {
      o = stats(ours); om = med; b = stats(old); bm = med; x = stats(theirs); xm = med; stats(app); am = med
      printf "%-6s %-26s %-26s %-26s %-12s %-12s %s\n", c, o, b, x, (app == "" ? "-" : am),
        (xm > 0 ? sprintf("%.2f", om / xm) : "-"), (old != "" && bm > 0 ? sprintf("%.2f", om / bm) : "-")
    }' "$RESULTS"
done
echo "(p50 and p99 in microseconds; a proxy adds its figure minus the application's)"
