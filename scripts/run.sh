#!/usr/bin/env bash
# Builds the release executable and runs the server on a development default:
# a data directory inside the checkout, a master key generated once and kept
# there, https://localhost:8443 on 127.0.0.1:8443, plain HTTP off.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The browser and its driver serve only the browser test.
sqlite_dir=$(KM_BROWSER_TESTS=0 "$root/scripts/setup.sh")
export CCACHE_BASEDIR="$root"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=release -DKM_SQLITE_DIR="$sqlite_dir" -DKM_BUILD_BENCHMARKS=OFF >/dev/null
ninja -C "$build" kestramar-server
data="$root/.dev-data"
mkdir -p "$data"
chmod 700 "$data"
if [ ! -s "$data/master.key" ]; then
  (umask 077 && "$build/cmd/kestramar-server/kestramar-server" genkey >"$data/master.key")
fi
export KESTRAMAR_DATA_DIR="${KESTRAMAR_DATA_DIR:-$data}"
export KESTRAMAR_MASTER_KEY_FILE="${KESTRAMAR_MASTER_KEY_FILE:-$data/master.key}"
export KESTRAMAR_PUBLIC_URL="${KESTRAMAR_PUBLIC_URL:-https://localhost:8443}"
export KESTRAMAR_LISTEN_HTTPS="${KESTRAMAR_LISTEN_HTTPS:-127.0.0.1:8443}"
export KESTRAMAR_LISTEN_HTTP="${KESTRAMAR_LISTEN_HTTP:--}"
exec "$build/cmd/kestramar-server/kestramar-server" serve "$@"
