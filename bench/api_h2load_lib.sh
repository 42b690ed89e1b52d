# shellcheck shell=bash
# Sourced by the REST API h2load benchmarks (api_h2load.sh,
# api_access_h2load.sh): the release build's executables, a data
# directory prepared by a seed tool, the server started on the processors
# of KM_BENCH_SERVER_CPUS (default 0) and stopped on exit, and one measure
# per case with the load on KM_BENCH_LOAD_CPUS. Loopback only.
#
#   api_bench_start BUILD_DIR SEED_TOOL PUBLIC_URL [SEED_ARGS...]
#     sets SERVER, RUN (removed on exit), KEY, ADDR, PID; the seed tool's
#     lines are in $RUN/seed, read with `seed NAME`.
#   api_bench_measure NAME URL [H2LOAD_ARGS...]
#     prints requests a second and the server's CPU seconds per 1000
#     requests; $N requests (KM_BENCH_REQUESTS, or the script's default).
#     With KM_BENCH_SYSCALLS=1 (needs perf and the kernel's tracepoints) it
#     also prints what the server asked of the kernel per request: system
#     calls in all, futex waits and wakes (hand-offs between its threads),
#     fcntl (the database's shared-memory locks), sends, and context
#     switches. These counts hardly move with the machine's load, where the
#     rates do.
#     With KM_BENCH_CALLGRIND=1 (needs valgrind; the server runs under
#     callgrind, some fifty times slower: a few thousand requests a case)
#     it prints the server's instructions per request instead, counted
#     after a warm-up round, with the TLS handshakes of the run's
#     connections left out: a figure the machine's load does not move.

# The whole benchmark runs in a network namespace of its own; the sourcing
# script's arguments are passed on as they stand.
# shellcheck source=bench/own_netns.sh
. "$(dirname "${BASH_SOURCE[0]}")/own_netns.sh" "$@"

api_bench_start() {
  local build=$1 seed_tool=$2 url=$3
  shift 3
  SERVER=$build/cmd/kestramar-server/kestramar-server
  local seed_bin=$build/tests/api/$seed_tool f tool
  for f in "$SERVER" "$seed_bin"; do
    [ -x "$f" ] || { echo "missing $f: build kestramar-server and $seed_tool first" >&2; exit 1; }
  done
  for tool in h2load taskset curl bc; do
    command -v "$tool" >/dev/null || { echo "needs $tool (nghttp2-client, util-linux, curl, bc)" >&2; exit 1; }
  done
  SERVER_CPUS=${KM_BENCH_SERVER_CPUS:-0}
  LOAD_CPUS=${KM_BENCH_LOAD_CPUS:-2-$(($(nproc) - 1))}

  RUN=$(mktemp -d)
  PID=
  trap api_bench_cleanup EXIT
  KEY=$(head -c 32 /dev/urandom | base64)
  "$seed_bin" "$RUN/data" "$KEY" "$url" "$@" >"$RUN/seed"

  local wrap=() tries=100
  if [ "${KM_BENCH_CALLGRIND:-0}" = 1 ]; then
    for tool in valgrind callgrind_control callgrind_annotate; do
      command -v "$tool" >/dev/null || { echo "needs $tool (valgrind)" >&2; exit 1; }
    done
    wrap=(valgrind --tool=callgrind "--callgrind-out-file=$RUN/callgrind.%p")
    tries=1200
  fi
  env -i PATH="$PATH" KESTRAMAR_PUBLIC_URL="$url" KESTRAMAR_MASTER_KEY="$KEY" KESTRAMAR_DATA_DIR="$RUN/data" \
    KESTRAMAR_LISTEN_HTTPS=127.0.0.1:0 KESTRAMAR_LISTEN_HTTP=- \
    taskset -c "$SERVER_CPUS" "${wrap[@]}" "$SERVER" serve 2>"$RUN/log" &
  PID=$!
  for _ in $(seq "$tries"); do
    grep -q 'msg=listening' "$RUN/log" && break
    sleep 0.1
  done
  ADDR=$(sed -n 's/.* https=\(127\.0\.0\.1:[0-9]*\).*/\1/p' "$RUN/log" | head -1)
  [ -n "$ADDR" ] || { echo "the server did not start:" >&2; cat "$RUN/log" >&2; exit 1; }
  echo "server on CPUs $SERVER_CPUS, load on $LOAD_CPUS; $(uptime)"
}

api_bench_cleanup() {
  if [ -n "$PID" ]; then
    kill -TERM "$PID" 2>/dev/null || true
    wait "$PID" 2>/dev/null || true
  fi
  rm -rf "$RUN"
}

seed() { sed -n "s/^$1=//p" "$RUN/seed"; }

api_bench_measure() {
  local name=$1
  shift
  local before after out rps ok hz
  hz=$(getconf CLK_TCK)
  local counter=
  if [ "${KM_BENCH_SYSCALLS:-0}" = 1 ] && [ "${KM_BENCH_CALLGRIND:-0}" != 1 ]; then
    perf stat -x, -o "$RUN/counts" -p "$PID" \
      -e raw_syscalls:sys_enter,syscalls:sys_enter_futex,syscalls:sys_enter_fcntl,syscalls:sys_enter_sendto,context-switches &
    counter=$!
    sleep 0.5  # perf attaches to every thread of the server first
  fi
  if [ "${KM_BENCH_CALLGRIND:-0}" = 1 ]; then
    # A first round prepares the statements and fills the caches.
    taskset -c "$LOAD_CPUS" h2load -n 500 -c 4 -m 16 -t 2 "$@" >/dev/null 2>&1
    callgrind_control -z "$PID" >/dev/null 2>&1
  fi
  before=$(awk '{print $14 + $15}' "/proc/$PID/stat")
  out=$(taskset -c "$LOAD_CPUS" h2load -n "$N" -c 16 -m 16 -t 4 "$@" 2>&1)
  after=$(awk '{print $14 + $15}' "/proc/$PID/stat")
  if [ "${KM_BENCH_CALLGRIND:-0}" = 1 ]; then
    callgrind_control -d "$name" "$PID" >/dev/null 2>&1
    local dump all handshakes
    dump=$(grep -l "^desc: Trigger: dump $name\$" "$RUN"/callgrind.* | head -1)
    all=$(sed -n 's/^summary: //p' "$dump")
    handshakes=$(callgrind_annotate --inclusive=yes --threshold=100 "$dump" 2>/dev/null |
      awk '/SSL_do_handshake / && !seen {gsub(",", "", $1); print $1; seen = 1}')
    printf '%-8s %8.0f instructions per request, TLS handshakes left out  (%s of %s answered 2xx)\n' "$name" \
      "$(echo "($all - ${handshakes:-0}) / $N" | bc -l)" \
      "$(echo "$out" | sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p')" "$N"
    return
  fi
  rps=$(echo "$out" | sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p')
  ok=$(echo "$out" | sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p')
  printf '%-8s %10s req/s  %6.3f CPU s per 1000  (%s of %s answered 2xx)\n' "$name" "$rps" \
    "$(echo "($after - $before) / $hz * 1000 / $N" | bc -l)" "$ok" "$N"
  if [ -n "$counter" ]; then
    kill -INT "$counter"
    wait "$counter" || true
    # perf's CSV lines: count,unit,event,...
    awk -F, -v n="$N" '
      $3 == "raw_syscalls:sys_enter" { all = $1 } $3 == "syscalls:sys_enter_futex" { futex = $1 }
      $3 == "syscalls:sys_enter_fcntl" { fcntl = $1 } $3 == "syscalls:sys_enter_sendto" { send = $1 }
      $3 == "context-switches" { cs = $1 }
      END { printf "         per request: %.2f system calls (futex %.2f, fcntl %.2f, sendto %.2f), %.2f context switches\n",
                   all / n, futex / n, fcntl / n, send / n, cs / n }' "$RUN/counts"
  fi
}
