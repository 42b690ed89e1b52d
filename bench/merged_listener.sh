#!/usr/bin/env bash
# `kestramar-server serve`'s HTTPS port with the built-in gateway running
# (every accepted connection has its ClientHello peeked and routed) against
# the same server without it: both run at once on the same processor, and
# the load goes to one at a time, round by round:
#   conn   new TLS connections a second, one GET /healthz each (wrk -t3
#          -c48 and "Connection: close", so each request is a connection
#          of its own)
#   full   full TLS 1.3 handshakes a second, one request each (parallel
#          openssl s_time -new)
#   keep   keep-alive requests a second (wrk -t3 -c48) and
#   keepp99 its 99th percentile latency in milliseconds
# and, for each of the first three, the server's processor time per
# request in microseconds (conncpu, fullcpu, keepcpu: user and system time
# from /proc, so a busy machine moves it less than the rates).
# The rounds alternate which server goes first. Each figure is printed as
# min/median/max over the rounds with the ratio of the medians (with the
# gateway / without). Loopback only.
#
#   bench/merged_listener.sh [BUILD_DIR]     (a release build; default build/rel)
#
# KM_BENCH_SERVER_CPU (default: the last processor but three) is the
# server's processor and KM_BENCH_LOAD_CPUS (default: the three after it)
# the load's. KM_BENCH_ROUNDS (default 3) and KM_BENCH_SECONDS (default 5
# per case) set the length of the run; KM_BENCH_CASES (default
# "conn full keep") the cases; KM_BENCH_RAW=1 also prints every figure.
set -euo pipefail
. "$(dirname "$0")/stats_awk.sh"

BUILD=${1:-build/rel}
SERVER=$BUILD/cmd/kestramar-server/kestramar-server
[ -x "$SERVER" ] || SERVER=$(find "$BUILD" -name kestramar-server -type f -perm -u+x | head -1)
[ -x "$SERVER" ] || { echo "missing kestramar-server in $BUILD: build the release type first" >&2; exit 1; }
for tool in wrk openssl taskset curl python3; do
  command -v "$tool" >/dev/null ||
    { echo "needs $tool (Debian packages wrk, openssl, util-linux, curl, python3)" >&2; exit 1; }
done
CPUS=$(nproc)
((CPUS >= 2)) || { echo "needs at least 2 processors, to keep the server and the load apart" >&2; exit 1; }
SERVER_CPU=${KM_BENCH_SERVER_CPU:-$((CPUS >= 4 ? CPUS - 4 : 0))}
LOAD_CPUS=${KM_BENCH_LOAD_CPUS:-$((SERVER_CPU + 1))-$((CPUS - 1))}
ROUNDS=${KM_BENCH_ROUNDS:-3}
SECS=${KM_BENCH_SECONDS:-5}
CASES=" ${KM_BENCH_CASES:-conn full keep} "

RUN=$(mktemp -d)
declare -A PIDS=() PORTS=()
stop_servers() {
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  PIDS=()
}
trap 'stop_servers; rm -rf "$RUN"' EXIT
RESULTS=$RUN/results
MASTER_KEY=$(head -c 32 /dev/urandom | base64)

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts the server in mode $1 ("gateway" or "plain") on the server's
# processor, with a data directory of its own; sets PIDS[$1] and PORTS[$1].
start_server() {
  local mode=$1 gateway="" PID PORT
  [ "$mode" = gateway ] && gateway=builtin
  PORT=$(free_port)
  : >"$RUN/$mode.log"
  env KESTRAMAR_PUBLIC_URL=https://localhost KESTRAMAR_MASTER_KEY="$MASTER_KEY" \
    KESTRAMAR_DATA_DIR="$RUN/data-$mode" KESTRAMAR_LISTEN_HTTPS="127.0.0.1:$PORT" \
    KESTRAMAR_LISTEN_HTTP=- KESTRAMAR_GATEWAY="$gateway" \
    taskset -c "$SERVER_CPU" "$SERVER" serve 2>>"$RUN/$mode.log" &
  PID=$!
  for _ in $(seq 300); do
    curl -sk -o /dev/null "https://127.0.0.1:$PORT/healthz" && break
    kill -0 "$PID" 2>/dev/null || break
    sleep 0.1
  done
  curl -sk -o /dev/null "https://127.0.0.1:$PORT/healthz" ||
    { echo "the server ($mode) did not start:" >&2; cat "$RUN/$mode.log" >&2; exit 1; }
  if [ "$mode" = gateway ]; then
    for _ in $(seq 100); do
      grep -q 'built-in gateway enrolled' "$RUN/$mode.log" && break
      sleep 0.1
    done
    grep -q 'built-in gateway enrolled' "$RUN/$mode.log" ||
      echo "note: the built-in gateway has not enrolled within 10 s (its routing runs regardless)"
  fi
  PIDS[$mode]=$PID
  PORTS[$mode]=$PORT
}

# The server's processor time so far, in clock ticks (user + system).
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
TICK_HZ=$(getconf CLK_TCK)
# Appends "<case>cpu <who> <server microseconds per request>" for a run of
# $4 requests that took the server from $3 to now in ticks.
cpu_cost() {
  local c=$1 who=$2 t0=$3 n=$4 t1
  t1=$(cpu_ticks "${PIDS[$who]}")
  echo "${c}cpu $who $(awk -v a="$t0" -v b="$t1" -v n="$n" -v hz="$TICK_HZ" 'BEGIN {printf "%.1f", (n > 0 ? (b - a) * 1e6 / hz / n : 0)}')" >>"$RESULTS"
}

PORT=
URL() { echo "https://127.0.0.1:$PORT/healthz"; }
load() { taskset -c "$LOAD_CPUS" "$@"; }
wanted() { [[ "$CASES" == *" $1 "* ]]; }
load_procs() { taskset -c "$LOAD_CPUS" nproc; }

measure() {
  local who=$1 out t0
  PORT=${PORTS[$who]}
  if wanted conn; then
    t0=$(cpu_ticks "${PIDS[$who]}")
    out=$(load wrk -t3 -c48 -d"${SECS}s" -H 'Connection: close' "$(URL)")
    echo "conn $who $(awk '/Requests\/sec/ {print $2}' <<<"$out")" >>"$RESULTS"
    cpu_cost conn "$who" "$t0" "$(awk '/requests in/ {print $1}' <<<"$out")"
  fi
  if wanted full; then
    # Eight sequential clients per load processor keep the server's core busy.
    local procs=$((8 * $(load_procs))) t1 total=0 c0
    c0=$(cpu_ticks "${PIDS[$who]}")
    t0=$(date +%s.%N)
    local pids=()
    for i in $(seq "$procs"); do
      load openssl s_time -connect "127.0.0.1:$PORT" -new -tls1_3 -time "$SECS" -www /healthz \
        >"$RUN/stime.$i" 2>&1 &
      pids+=($!)
    done
    wait "${pids[@]}"
    t1=$(date +%s.%N)
    for i in $(seq "$procs"); do
      total=$((total + $(awk '/connections in .* real seconds/ {print $1}' "$RUN/stime.$i" | tail -1)))
    done
    echo "full $who $(awk -v c="$total" -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", c / (b - a)}')" >>"$RESULTS"
    cpu_cost full "$who" "$c0" "$total"
  fi
  if wanted keep; then
    t0=$(cpu_ticks "${PIDS[$who]}")
    out=$(load wrk -t3 -c48 -d"${SECS}s" --latency "$(URL)")
    echo "keep $who $(awk '/Requests\/sec/ {print $2}' <<<"$out")" >>"$RESULTS"
    echo "keepp99 $who $(awk '$1 == "99%" {v = $2; if (v ~ /us$/) v = v / 1000; else if (v ~ /ms$/) v = v + 0; else if (v ~ /s$/) v = v * 1000; print v}' <<<"$out")" >>"$RESULTS"
    cpu_cost keep "$who" "$t0" "$(awk '/requests in/ {print $1}' <<<"$out")"
  fi
}

# Both servers run for the whole measurement on the same processor; the
# load goes to one at a time, so a change of the machine's load hits both
# alike.
start_server plain
start_server gateway
echo "servers on processor $SERVER_CPU, load on $LOAD_CPUS; $ROUNDS rounds of ${SECS}s per case"
uptime
for round in $(seq "$ROUNDS"); do
  order="plain gateway"
  ((round % 2)) || order="gateway plain"
  for who in $order; do measure "$who"; done
  echo "round $round done"
done
stop_servers
uptime
if grep -q 'level=ERROR' "$RUN"/*.log; then
  echo "errors logged by the server:"
  grep -h 'level=ERROR' "$RUN"/*.log | head -5
fi

printf '%-8s %-26s %-26s %s\n' case "without min/median/max" "with min/median/max" "with/without"
for c in conn conncpu full fullcpu keep keepcpu keepp99; do
  base=${c%p99}
  wanted "${base%cpu}" || continue
  awk -v c="$c" '
    '"$BENCH_AWK_STATS"'
    $1 == c && $2 == "plain" { plain = plain " " $3 }
    $1 == c && $2 == "gateway" { gw = gw " " $3 }
    END {
      p = stats(plain); pm = med
      g = stats(gw); gm = med
      printf "%-8s %-26s %-26s %s\n", c, p, g, (pm > 0 ? sprintf("%.3f", gm / pm) : "-")
    }' "$RESULTS"
done
if [ "${KM_BENCH_RAW:-0}" = 1 ]; then
  echo "rounds (case mode figure, in the order measured):"
  cat "$RESULTS"
fi
