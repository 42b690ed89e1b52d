#!/usr/bin/env bash
# The sidecar (bench/sidecar_server: a server-issued certificate, identity
# headers on, the caller's node and assertion cached after the first
# request) against nginx, as bench/proxy_vs_nginx.sh measures it.
#
#   bench/sidecar_proxy.sh [BUILD_DIR]     (a release build; default build/rel)
#
# KM_PROXY_BASELINE: an older bench/sidecar_server to measure beside; the
# other settings are bench/proxy_vs_nginx.sh's.
set -euo pipefail
BUILD=${1:-build/rel}
BIN=$BUILD/bench/sidecar_server
[ -x "$BIN" ] || { echo "missing $BIN: ninja -C $BUILD bench/sidecar_server" >&2; exit 1; }
KM_PROXY_BIN=$BIN exec "$(dirname "$0")/proxy_vs_nginx.sh"
