#!/usr/bin/env bash
# The long crash soak: builds the release server and the data-directory
# seeder, then kills and restarts the server under a write load for many
# cycles, checking the database and every acknowledged write after each kill
# (tests/crashsoak/crash_soak.py says what a cycle does). Stops at the first
# bad cycle and keeps its work directory.
#
#   scripts/crash_soak.sh [CYCLES] [crash_soak.py options...]
#
# CYCLES defaults to 200. KM_BUILD_DIR overrides the build directory (default
# build/soak, a release configuration of its own); KM_JOBS the parallelism of
# ninja; KM_SOAK_CPUS pins the server and the load to those cores (for
# example 0,1), through taskset.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cycles=${1:-200}
shift $(($# ? 1 : 0))
sqlite_dir=$(KM_BROWSER_TESTS=0 "$root/scripts/setup.sh")
export CCACHE_BASEDIR="$root"
build=${KM_BUILD_DIR:-$root/build/soak}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=release -DKM_SQLITE_DIR="$sqlite_dir" >/dev/null
ninja -C "$build" -j"${KM_JOBS:-$(nproc)}" kestramar-server km-api-seed
pin=()
[ -n "${KM_SOAK_CPUS:-}" ] && pin=(taskset -c "$KM_SOAK_CPUS")
exec "${pin[@]}" /usr/bin/python3 "$root/tests/crashsoak/crash_soak.py" \
  "$build/cmd/kestramar-server/kestramar-server" "$build/tests/api/km-api-seed" --cycles "$cycles" "$@"
