# Sourced by the DNS benchmark scripts: a network namespace of the run's own
# with only lo up, a scratch directory, and a clean-up on every way out;
# then the steps the scripts share: starting a server under test, the
# reference unbound, and one dnsperf measurement.
#
#   . "$(dirname "$0")/netns.sh"; bench_netns PREFIX CORE
#
# Sets P (the namespace), RUN (the scratch directory), PIDS (add the
# background processes to kill at the end) and `others` (every processor
# but CORE, for the load generators).
bench_netns() {
  P=$1$(printf '%x%02x' $$ $((RANDOM % 256)))
  RUN=$(mktemp -d)
  PIDS=()
  trap bench_netns_cleanup EXIT
  ip netns add "$P"
  ip -n "$P" link set lo up
  others=$(seq 0 $(($(nproc) - 1)) | grep -vx "$2" | paste -sd, -)
}

bench_netns_cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.3
  ip netns pids "$P" 2>/dev/null | xargs -r kill 2>/dev/null || true
  ip netns del "$P" 2>/dev/null || true
  rm -rf "$RUN"
}

# The processor time PID has used so far, in seconds (user plus system).
cpu_secs() {
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"
}

# bench_start LOG PATTERN COMMAND...: runs COMMAND in the namespace, pinned
# to $core, with its output in $RUN/LOG, and waits (at most 30 s) until
# that output holds PATTERN (an empty PATTERN: no wait); the process's PID
# is kept in PIDS and in $started.
bench_start() {
  local log=$1 pattern=$2
  shift 2
  ip netns exec "$P" taskset -c "$core" "$@" >"$RUN/$log" 2>&1 &
  started=$!
  PIDS+=("$started")
  [ -n "$pattern" ] || return 0
  for _ in $(seq 300); do grep -qs -- "$pattern" "$RUN/$log" && return 0; sleep 0.1; done
  cat "$RUN/$log" >&2
  exit 1
}

# bench_unbound LOCAL_DATA_FILE NAME [TYPE]: the reference unbound on
# 127.0.0.1@5353, one thread pinned to $core, answering only the local
# data in LOCAL_DATA_FILE; ready once it answers NAME. Its PID is in
# $unbound_pid.
bench_unbound() {
  {
    printf 'server:\n  username: ""\n  chroot: ""\n  directory: "%s"\n  pidfile: ""\n  use-syslog: no\n' "$RUN"
    printf '  interface: 127.0.0.1@5353\n  num-threads: 1\n  module-config: "iterator"\n  local-zone: "." static\n'
    printf '  so-reuseport: no\n  verbosity: 0\n'
    cat "$1"
    printf 'remote-control:\n  control-enable: no\n'
  } >"$RUN/unbound.conf"
  bench_start unbound.log "" unbound -d -c "$RUN/unbound.conf"
  unbound_pid=$started
  for _ in $(seq 100); do
    ip netns exec "$P" dig @127.0.0.1 -p 5353 +time=1 +tries=1 +short "$2" "${3:-A}" | grep -q . && return 0
    sleep 0.1
  done
}

# bench_dnsperf NAME PID PORT QUERY_FILE [RATE]: a dnsperf load of $secs
# seconds on PORT of $dnsperf_server (default 127.0.0.1) from the other processors (8 clients of up to 200
# queries in flight), then a shorter verbose pass, at RATE queries/s when
# given, for the p99 latency (dnsperf prints no percentiles). Sets qps,
# sent, cpu (PID's CPU seconds during the first pass), per (its
# microseconds of CPU per query), lat (average, minimum, maximum, standard
# deviation), lost, codes, p99 and p99_count (the answers it was taken
# over, which show the rate the verbose pass reached).
bench_dnsperf() {
  local name=$1 pid=$2 port=$3 file=$4 rate=${5:-} cpu0 p99_line
  cpu0=$(cpu_secs "$pid")
  ip netns exec "$P" taskset -c "$others" dnsperf -s "${dnsperf_server:-127.0.0.1}" -p "$port" -d "$file" -l "$secs" -c 8 -T 2 -q 200 \
    -S 0 >"$RUN/$name.perf" 2>&1 || true
  cpu=$(awk -v a="$cpu0" -v b="$(cpu_secs "$pid")" 'BEGIN {printf "%.2f", b - a}')
  qps=$(awk '/Queries per second/{print $4}' "$RUN/$name.perf")
  sent=$(awk '/Queries completed/{print $3}' "$RUN/$name.perf")
  lat=$(awk '/Average Latency/{print $4, $6, $8, $10}' "$RUN/$name.perf" | tr -d ',()')
  lost=$(awk '/Queries lost/{print $3}' "$RUN/$name.perf")
  codes=$(awk '/Response codes/{$1=$2=""; print}' "$RUN/$name.perf")
  per=$(awk -v c="$cpu" -v n="$sent" 'BEGIN {if (n > 0) printf "%.2f", c * 1e6 / n}')
  # The per-query lines go to a file and are read afterwards: read through a
  # pipe as they come, they held dnsperf itself below the offered rate. At a
  # fixed rate the answers of the first quarter second are left out: dnsperf
  # is still starting its clients then, and sends in bursts.
  ip netns exec "$P" taskset -c "$others" dnsperf -s "${dnsperf_server:-127.0.0.1}" -p "$port" -d "$file" -l 3 -c 8 -T 2 \
    -q 200 ${rate:+-Q "$rate"} -v >"$RUN/$name.v" 2>/dev/null || true
  p99_line=$(awk -v skip=$((${rate:-0} / 4)) '/^>/ && ++n > skip {print $NF}' "$RUN/$name.v" | sort -g |
    awk '{v[NR] = $1} END {if (NR) printf "%.6f %d", v[int(NR * 0.99)], NR}')
  rm -f "$RUN/$name.v"
  p99=${p99_line% *}
  p99_count=${p99_line#* }
}
