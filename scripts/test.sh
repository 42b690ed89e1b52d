#!/usr/bin/env bash
# Builds the test configuration (sanitizers on) and runs every test through CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sqlite_dir=$("$root/scripts/setup.sh")
export CCACHE_BASEDIR="$root"
build="$root/build/test"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=test -DKM_SQLITE_DIR="$sqlite_dir" -DKM_BUILD_BENCHMARKS=OFF >/dev/null
ninja -C "$build"
cd "$build"
ctest --output-on-failure -j"$(nproc)" "$@"
