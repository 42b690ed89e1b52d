#!/usr/bin/env bash
# The entry proxy (bench/entry_server: a route to a loopback application
# dialled in place of a mesh engine, identity headers on, the request's
# session cookie checked once and then cached) against nginx, as
# bench/proxy_vs_nginx.sh measures it. Every request carries the session
# cookie.
#
#   bench/entry_proxy.sh [BUILD_DIR]     (a release build; default build/rel)
#
# KM_PROXY_BASELINE: an older bench/entry_server to measure beside; the
# other settings are bench/proxy_vs_nginx.sh's.
set -euo pipefail
BUILD=${1:-build/rel}
BIN=$BUILD/bench/entry_server
[ -x "$BIN" ] || { echo "missing $BIN: ninja -C $BUILD bench/entry_server" >&2; exit 1; }
KM_PROXY_BIN=$BIN KM_PROXY_HEADER="Cookie: __Host-kestramar_entry=bench" exec "$(dirname "$0")/proxy_vs_nginx.sh"
