# Sourced by the DNS benchmark scripts: a network namespace of the run's own
# with only lo up, a scratch directory, and a clean-up on every way out.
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
