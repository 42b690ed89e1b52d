#!/usr/bin/env bash
# Runs the browser test in a namespace of its own that has only lo, so the
# browser and the adapter can reach nothing but loopback. Without the
# rights to make one, runs it as it is (it talks to loopback only).
set -euo pipefail
NS="kmpk-$$-${RANDOM}"
if ! ip netns add "$NS" 2>/dev/null; then exec "$@"; fi
cleanup() {
  ip netns pids "$NS" 2>/dev/null | xargs -r kill 2>/dev/null || true
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "/etc/netns/$NS"
}
trap cleanup EXIT
ip -n "$NS" link set lo up
mkdir -p "/etc/netns/$NS" && echo 'nameserver 127.0.0.1' >"/etc/netns/$NS/resolv.conf"
ip netns exec "$NS" "$@"
