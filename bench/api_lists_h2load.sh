#!/usr/bin/env bash
# The organisation's long lists over HTTPS and HTTP/2 with keep-alive
# (h2load), beside nginx sending the same saved answers as static files
# over the same TLS (our server's certificate) and HTTP/2, in alternating
# rounds: GET /api/v1/me, and the devices, users, access rules, auth keys
# and a full audit page (500 records) of an organisation of ROWS rows of
# each (km-api-lists-seed), all with the owner's personal access token.
# Each figure is the server's CPU microseconds per request (every thread,
# from /proc) and requests a second; the ratio is nginx's CPU per request
# over ours (1.0: we spend what nginx spends to send the same bytes).
# Loopback only.
#
#   bench/api_lists_h2load.sh [BUILD_DIR]     (a release build; default build/release)
#
# KM_BENCH_ROWS (default "1000 10000") the organisation sizes;
# KM_BENCH_ROUNDS (default 3) and KM_BENCH_SECONDS (default 3 per case);
# KM_BENCH_SERVER_CPUS (default 0) and KM_BENCH_LOAD_CPUS (default the
# others) the pinning; KM_BENCH_CASES (default "me devices users rules keys
# audit"); KM_BENCH_BASELINE names another kestramar-server executable
# (an older build) measured in the same rounds, with a check that it
# answers every case with the same bytes. nginx runs as many workers as
# the server has processors.
set -euo pipefail
. "$(dirname "$0")/nginx_conf.sh"
# shellcheck source=bench/own_netns.sh
. "$(dirname "$0")/own_netns.sh" "$@"

BUILD=${1:-build/release}
SERVER=$BUILD/cmd/kestramar-server/kestramar-server
SEED=$BUILD/tests/api/km-api-lists-seed
BASELINE=${KM_BENCH_BASELINE:-}
ROWS=${KM_BENCH_ROWS:-1000 10000}
ROUNDS=${KM_BENCH_ROUNDS:-3}
SECS=${KM_BENCH_SECONDS:-3}
CASES=${KM_BENCH_CASES:-me devices users rules keys audit}
SERVER_CPUS=${KM_BENCH_SERVER_CPUS:-0}
LOAD_CPUS=${KM_BENCH_LOAD_CPUS:-1-$(($(nproc) - 1))}
URL=https://api.bench.test
for f in "$SERVER" "$SEED" ${BASELINE:+"$BASELINE"}; do
  [ -x "$f" ] || { echo "missing $f: build kestramar-server and km-api-lists-seed first" >&2; exit 1; }
done
for tool in h2load nginx taskset curl; do
  command -v "$tool" >/dev/null || { echo "needs $tool (nghttp2-client, nginx, util-linux, curl)" >&2; exit 1; }
done
WORKERS=$(taskset -c "$SERVER_CPUS" nproc)
HZ=$(getconf CLK_TCK)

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

# The path of each case, with its query.
declare -A PATHS=([me]=/api/v1/me [devices]=/api/v1/org/devices [users]=/api/v1/org/users
  [rules]=/api/v1/org/access-rules [keys]=/api/v1/org/auth-keys [audit]="/api/v1/org/audit-events?limit=500")

# Starts kestramar-server $1 on the seeded data; sets PID and ADDR.
start_ours() {
  env -i PATH="$PATH" KESTRAMAR_PUBLIC_URL="$URL" KESTRAMAR_MASTER_KEY="$KEY" KESTRAMAR_DATA_DIR="$RUN/data" \
    KESTRAMAR_LISTEN_HTTPS=127.0.0.1:0 KESTRAMAR_LISTEN_HTTP=- \
    taskset -c "$SERVER_CPUS" "$1" serve 2>"$RUN/log" &
  PID=$!
  for _ in $(seq 300); do grep -q 'msg=listening' "$RUN/log" && break; sleep 0.1; done
  ADDR=$(sed -n 's/.* https=\(127\.0\.0\.1:[0-9]*\).*/\1/p' "$RUN/log" | head -1)
  [ -n "$ADDR" ] || { echo "the server did not start:" >&2; cat "$RUN/log" >&2; exit 1; }
}

# Starts nginx on the saved answers; sets PID and ADDR.
start_nginx() {
  local dir=$RUN/nginx port
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 20000))
    nginx_conf "$dir" "$WORKERS" "  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port ssl http2;
    ssl_certificate $RUN/data/tls/selfsigned.crt;
    ssl_certificate_key $RUN/data/tls/selfsigned.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $dir/www;
    default_type application/json;
  }"
    : >"$dir/error.log"
    taskset -c "$SERVER_CPUS" nginx -c "$dir/nginx.conf" -p "$dir" -e "$dir/error.log" &
    PID=$!
    ADDR=127.0.0.1:$port
    for _ in $(seq 50); do
      curl -sk -o /dev/null "https://$ADDR/api/v1/me" && return 0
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

# CPU ticks of the server: nginx's workers with their master.
ticks() {
  local p total=0
  for p in "$PID" $(pgrep -P "$PID" || true); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}

# Saves the answer of every case from the server on $ADDR as $1/<case>.
save() {
  local c
  mkdir -p "$1"
  for c in $CASES; do
    curl -sk --max-time 60 -H "Authorization: Bearer $TOKEN" -o "$1/$c" "https://$ADDR${PATHS[$c]}"
  done
}

# One round of server $1 (ours, baseline or nginx) with $2 rows.
measure() {
  local who=$1 rows=$2 c out before after ok m
  for c in $CASES; do
    # Small answers keep many streams in flight on each connection.
    m=1
    [ "$c" = me ] && m=16
    before=$(ticks)
    out=$(taskset -c "$LOAD_CPUS" h2load -D "$SECS" -c 16 -m "$m" -t 2 -H "Authorization: Bearer $TOKEN" \
      "https://$ADDR${PATHS[$c]}" 2>&1)
    after=$(ticks)
    ok=$(sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p' <<<"$out")
    [ "${ok:-0}" -gt 0 ] || { echo "$who $c answered no 2xx:" >&2; echo "$out" >&2; exit 1; }
    echo "$c-$rows $who $(awk -v t="$((after - before))" -v hz="$HZ" -v n="$ok" -v s="$SECS" \
      'BEGIN {printf "%.1f %.0f", t / hz * 1e6 / n, n / s}')" >>"$RUN/results"
  done
}

echo "server on CPUs $SERVER_CPUS ($WORKERS nginx workers), load on $LOAD_CPUS; $ROUNDS rounds of ${SECS}s per case"
uptime
: >"$RUN/results"
for rows in $ROWS; do
  rm -rf "$RUN/data" "$RUN/nginx"
  mkdir -p "$RUN/nginx/www/api/v1/org"
  KEY=$(head -c 32 /dev/urandom | base64)
  "$SEED" "$RUN/data" "$KEY" "$URL" "$rows" >"$RUN/seed"
  TOKEN=$(sed -n 's/^admin_token=//p' "$RUN/seed")
  # Our answers, saved for nginx; the baseline's must be the same bytes.
  start_ours "$SERVER"
  save "$RUN/answers"
  for c in $CASES; do cp "$RUN/answers/$c" "$RUN/nginx/www${PATHS[$c]%%\?*}"; done
  # nginx's workers may run as another user than its master.
  chmod a+x "$RUN" && chmod -R a+rX "$RUN/nginx/www"
  stop_server
  if [ -n "$BASELINE" ]; then
    start_ours "$BASELINE"
    save "$RUN/baseline"
    stop_server
    for c in $CASES; do
      cmp -s "$RUN/answers/$c" "$RUN/baseline/$c" || echo "$c-$rows: the baseline answers other bytes"
    done
  fi
  for c in $CASES; do printf '%s-%s: %s bytes\n' "$c" "$rows" "$(stat -c %s "$RUN/answers/$c")"; done
  whos=(ours nginx)
  [ -n "$BASELINE" ] && whos=(baseline ours nginx)
  for round in $(seq "$ROUNDS"); do
    # Each round starts with another of them.
    for i in "${!whos[@]}"; do
      who=${whos[$(((i + round) % ${#whos[@]}))]}
      case $who in
        ours) start_ours "$SERVER" ;;
        baseline) start_ours "$BASELINE" ;;
        nginx) start_nginx ;;
      esac
      measure "$who" "$rows"
      stop_server
    done
  done
done

[ "${KM_BENCH_RAW:-0}" = 1 ] && cat "$RUN/results"
# Per case and server: min/median/max of the CPU per request, the median
# requests a second, and nginx's median CPU over each server's.
python3 - "$RUN/results" ${BASELINE:+baseline} ours nginx <<'EOF'
import statistics, sys
rows, whos = {}, sys.argv[2:]
for line in open(sys.argv[1]):
    case, who, cpu, rps = line.split()
    rows.setdefault(case, {}).setdefault(who, []).append((float(cpu), float(rps)))
print(f"{'case':<15} {'server':<9} {'CPU us/request min/med/max':<28} {'req/s':>8}  nginx/this")
for case, by in rows.items():
    nginx = statistics.median(c for c, _ in by["nginx"])
    for who in whos:
        cpus = sorted(c for c, _ in by[who])
        med = statistics.median(cpus)
        span = f"{cpus[0]:.1f}/{med:.1f}/{cpus[-1]:.1f}"
        print(f"{case:<15} {who:<9} {span:<28} {statistics.median(r for _, r in by[who]):>8.0f}  {nginx / med:.2f}")
EOF
