# shellcheck shell=bash
# Sourced by bench/e2e_rules.sh and bench/e2e_web.sh: the end-to-end test's
# lab (tests/e2e: the server with its built-in gateway in $P-srv, node A in
# $P-a, node B in $P-b with its LAN $P-lan and its internet $P-net behind
# it), built by that test program's held-lab case, which then runs the
# calling script a second time inside the lab and stops the nodes and the
# server once it ends.
#
#   . "$(dirname "$0")/e2e_lab.sh"
#   e2e_lab_enter BUILD_DIR TOOL... -- "$@"   (outside: runs the script in the lab, then exits)
#   ...                                        (inside: the E2E_* variables and the helpers below)
#
# Outside, the held lab runs on the processors the script was given
# (taskset) and is bounded by KM_BENCH_LAB_LIMIT seconds (default 1200),
# after which it is killed and its namespaces go with the test program's
# lab guard. Inside, the measured processes are moved onto processors of
# their own for the measurement only (e2e_measure_begin/_end):
#   KM_BENCH_SERVER_CPUS  the server                 (default: the fifth last)
#   KM_BENCH_A_CPUS       node A                     (default: the fourth last)
#   KM_BENCH_B_CPUS       node B                     (default: the third last)
#   KM_BENCH_APP_CPUS     the apps and echo service  (default: the second last)
#   KM_BENCH_LOAD_CPUS    the load and the senders   (default: the last)
# KM_BENCH_LOCK, when set, is a file whose lock (flock) the measurement
# holds, for machines whose measuring processors are shared;
# KM_BENCH_KEEP_LOGS a folder that gets the logs of the lab's processes
# and of the script's own (as they are when the script ends);
# KM_BENCH_SPIN=1 keeps every measuring processor awake with a busy loop
# of idle priority (SCHED_IDLE) while measuring, so that a request does not
# wait for an idle processor to wake up at each hop (which on a virtual
# machine can cost more than the hop itself).

e2e_lab_enter() {
  local build=$1 bin limit self cmd done_file status
  shift
  bin=$build/tests/e2e/e2e_test
  while (($#)) && [ "$1" != -- ]; do
    command -v "$1" >/dev/null || { echo "needs $1 (scripts/setup.sh --bench)" >&2; exit 1; }
    shift
  done
  shift
  [ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
  [ -x "$bin" ] || { echo "missing $bin: ninja -C $build e2e_bench_lab" >&2; exit 1; }
  limit=${KM_BENCH_LAB_LIMIT:-1200}
  self=$(realpath "$0")
  done_file=$(mktemp)
  printf -v cmd '%q ' bash "$self" "$@"
  status=0
  KM_E2E_LAB_COMMAND=$cmd KM_E2E_LAB_DONE=$done_file timeout -k 30 "$limit" "$bin" \
    --gtest_also_run_disabled_tests --gtest_filter=EndToEnd.DISABLED_HeldForACommand || status=$?
  if [ ! -s "$done_file" ]; then
    echo "$(basename "$0"): the lab did not come up or the measurement did not end (status $status)" >&2
    ((status)) || status=1
  fi
  rm -f "$done_file"
  exit "$status"
}

# ---- Inside the lab.
# shellcheck disable=SC1090
[ -n "${KM_E2E_LAB_ENV:-}" ] && . "$KM_E2E_LAB_ENV"

e2e_cpus=$(nproc --all)
e2e_last() { echo $((e2e_cpus > $1 ? e2e_cpus - $1 : 0)); }
SERVER_CPUS=${KM_BENCH_SERVER_CPUS:-$(e2e_last 5)}
A_CPUS=${KM_BENCH_A_CPUS:-$(e2e_last 4)}
B_CPUS=${KM_BENCH_B_CPUS:-$(e2e_last 3)}
APP_CPUS=${KM_BENCH_APP_CPUS:-$(e2e_last 2)}
LOAD_CPUS=${KM_BENCH_LOAD_CPUS:-$(e2e_last 1)}
# Where the lab ran before the measurement, and goes back to after it.
SETUP_CPUS=$(taskset -cp $$ | awk '{print $NF}')

PIDS=()
PINS=()
RUN=$(mktemp -d)
e2e_cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  e2e_measure_end
  if [ -n "${KM_BENCH_KEEP_LOGS:-}" ] && [ -n "${E2E_DIR:-}" ]; then
    mkdir -p "$KM_BENCH_KEEP_LOGS"
    cp "$E2E_DIR"/*.log "$RUN"/*.log "$KM_BENCH_KEEP_LOGS"/ 2>/dev/null || true
  fi
  rm -rf "$RUN"
}
trap e2e_cleanup EXIT

# e2e_bg LOG NS CPUS COMMAND...: COMMAND (one process) in NS, its output
# in $RUN/LOG.log, its PID kept in PIDS and in $started. It runs where the
# lab was set up until the measurement moves it onto CPUS.
e2e_bg() {
  local log=$1 ns=$2 cpus=$3
  shift 3
  ip netns exec "$ns" "$@" >"$RUN/$log.log" 2>&1 &
  started=$!
  PIDS+=("$started")
  PINS+=("$started:$cpus")
}

# e2e_wait WHAT SECONDS COMMAND...: until COMMAND succeeds, at most SECONDS.
e2e_wait() {
  local what=$1 limit=$2 end=$((SECONDS + $2))
  shift 2
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < end)) || { echo "waited $limit s in vain for $what" >&2; return 1; }
    sleep 0.1
  done
}

# e2e_api METHOD PATH [JSON]: a call of the REST API with the run's token
# from the server's namespace (on the load processors while measuring);
# sets api_status, api_body and api_answered (when its status line came in,
# as Unix seconds).
e2e_api_cpus=$SETUP_CPUS
e2e_api() {
  ip netns exec "$E2E_NS_SRV" taskset -c "$e2e_api_cpus" /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/e2e_api.py" \
    "$E2E_PUBLIC_HOST" "$E2E_TOKEN" "$@" >"$RUN/api.out" 2>&1 || true
  api_status=$(sed -n 1p "$RUN/api.out")
  api_answered=$(sed -n 2p "$RUN/api.out")
  api_body=$(sed '1,2d' "$RUN/api.out")
  [[ "$api_status" =~ ^[0-9]+$ ]] || { api_status=000; api_body=$(cat "$RUN/api.out"); }
}
# e2e_must STATUS METHOD PATH [JSON]: e2e_api that must answer STATUS.
e2e_must() {
  local want=$1
  shift
  e2e_api "$@"
  [ "$api_status" = "$want" ] || { echo "$1 $2 answered $api_status, not $want: $api_body" >&2; exit 1; }
}
# e2e_field PATH: the member at PATH of $api_body ("id", "ports.0.id").
e2e_field() {
  /usr/bin/python3 -c '
import json, sys
v = json.loads(sys.stdin.read())
for k in sys.argv[1].split("."):
    v = v[int(k)] if isinstance(v, list) else v.get(k, "")
print(v)' "$1" <<<"$api_body"
}

# A rule giving the owner the resource $1; sets rule_id.
e2e_grant() {
  e2e_must 201 POST /org/access-rules "{\"approvalRequired\":false,\"description\":\"the owner\",\"path\":\"any\",\
\"portIds\":[],\"resourceId\":\"$1\",\"subject\":{\"type\":\"user\",\"id\":\"$E2E_OWNER\"}}"
  rule_id=$(e2e_field id)
}

# The measured processes onto their processors under the measurement's
# lock, and back.
e2e_measured=0
e2e_spinners=()
# The processors of a list such as "10,11-12", each once.
e2e_cpu_list() {
  local part
  for part in ${1//,/ }; do
    if [[ "$part" == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done | sort -nu
}
e2e_measure_begin() {
  local p
  if [ -n "${KM_BENCH_LOCK:-}" ]; then
    exec {e2e_lock_fd}>>"$KM_BENCH_LOCK"
    flock "$e2e_lock_fd"
  fi
  e2e_measured=1
  taskset -a -cp "$SERVER_CPUS" "$E2E_SERVER_PID" >/dev/null
  taskset -a -cp "$A_CPUS" "$E2E_A_PID" >/dev/null
  taskset -a -cp "$B_CPUS" "$E2E_B_PID" >/dev/null
  for p in "${PINS[@]}"; do taskset -a -cp "${p#*:}" "${p%%:*}" >/dev/null; done
  e2e_api_cpus=$LOAD_CPUS
  if [ "${KM_BENCH_SPIN:-0}" = 1 ]; then
    for p in $(e2e_cpu_list "$SERVER_CPUS,$A_CPUS,$B_CPUS,$APP_CPUS,$LOAD_CPUS"); do
      taskset -c "$p" chrt -i 0 bash -c 'while :; do :; done' &
      e2e_spinners+=($!)
    done
    echo "an idle-priority busy loop keeps each measuring processor awake"
  fi
  echo "measuring: server on $SERVER_CPUS, A on $A_CPUS, B on $B_CPUS, apps on $APP_CPUS, load on $LOAD_CPUS; load average $(cut -d' ' -f1-3 /proc/loadavg)"
}
e2e_measure_end() {
  local p
  ((e2e_measured)) || return 0
  e2e_measured=0
  for p in "${e2e_spinners[@]}"; do kill "$p" 2>/dev/null || true; done
  e2e_spinners=()
  echo "measured; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  for p in "$E2E_SERVER_PID" "$E2E_A_PID" "$E2E_B_PID" "${PIDS[@]}"; do
    taskset -a -cp "$SETUP_CPUS" "$p" >/dev/null 2>&1 || true
  done
  e2e_api_cpus=$SETUP_CPUS
  if [ -n "${e2e_lock_fd:-}" ]; then
    exec {e2e_lock_fd}>&-
    e2e_lock_fd=
  fi
}

# Tells the outside that the measurement ran to its end.
e2e_done() { echo finished >"${KM_E2E_LAB_DONE:-/dev/null}"; }

# e2e_stats: "min p50 p99 max count" of the numbers on standard input
# (nearest rank: with 20 values the 99th percentile is the largest).
e2e_stats() {
  sort -g | awk '{v[NR] = $1} END {
    if (!NR) { print "- - - - 0"; exit }
    r50 = int(NR * 0.50 + 0.999999); r99 = int(NR * 0.99 + 0.999999)
    printf "%s %s %s %s %d\n", v[1], v[r50], v[r99], v[NR], NR }'
}
