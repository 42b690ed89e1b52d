# Sourced first by the benchmark scripts that start kestramar-server: runs
# the whole script again inside a network namespace of its own with only lo
# up, so that nothing the server reaches out to on its own (its certificate
# authority, filter-list downloads, the name lookups for them) leaves the
# machine. The namespace and whatever still runs in it go on the way out.
#
#   . "$(dirname "$0")/own_netns.sh" "$@"
if [ -z "${KM_BENCH_NETNS:-}" ]; then
  KM_BENCH_NETNS=kmbench$(printf '%x%02x' $$ $((RANDOM % 256)))
  export KM_BENCH_NETNS
  ip netns add "$KM_BENCH_NETNS"
  ip -n "$KM_BENCH_NETNS" link set lo up
  own_netns_status=0
  ip netns exec "$KM_BENCH_NETNS" bash "$0" "$@" || own_netns_status=$?
  ip netns pids "$KM_BENCH_NETNS" 2>/dev/null | xargs -r kill 2>/dev/null || true
  ip netns del "$KM_BENCH_NETNS" 2>/dev/null || true
  exit "$own_netns_status"
fi
