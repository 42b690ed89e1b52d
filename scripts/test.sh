#!/usr/bin/env bash
# Builds the test configuration (sanitizers on, every benchmark compiled but
# not run) and runs every test through CTest.
#
#   scripts/test.sh [--stress N] [CTEST_ARGS...]
#
# --stress N runs the whole suite N times while one busy loop per core keeps
# the CPUs contended, and stops at the first failing run. Other arguments go
# to ctest (for example -R 'db_test|store'). KM_BUILD_DIR overrides the build
# directory (default build/test); KM_JOBS the parallelism of ninja and ctest
# (default: the number of cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

stress=0
if [ "${1:-}" = --stress ] || [[ "${1:-}" == --stress=* ]]; then
  if [ "$1" = --stress ]; then
    stress=${2:-}
    shift $(($# >= 2 ? 2 : 1))
  else
    stress=${1#--stress=}
    shift
  fi
  [[ "$stress" =~ ^[1-9][0-9]*$ ]] || { echo "test.sh: --stress needs a positive count of runs" >&2; exit 2; }
fi

sqlite_dir=$("$root/scripts/setup.sh")
export CCACHE_BASEDIR="$root"
build=${KM_BUILD_DIR:-$root/build/test}
jobs=${KM_JOBS:-$(nproc)}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=test -DKM_SQLITE_DIR="$sqlite_dir" -DKM_BUILD_BENCHMARKS=ON >/dev/null
ninja -C "$build" -j"$jobs"
cd "$build"

if [ "$stress" -eq 0 ]; then
  ctest --output-on-failure -j"$jobs" "$@"
  exit
fi

# Stress mode. The busy loops are this script's children and are always
# killed on the way out: success, failure, Ctrl-C or TERM.
loops=()
stop_loops() {
  if ((${#loops[@]})); then
    kill "${loops[@]}" 2>/dev/null || true
    wait "${loops[@]}" 2>/dev/null || true
  fi
  loops=()
}
trap stop_loops EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
cores=$(nproc)
for _ in $(seq "$cores"); do
  # Also ends by itself should this script be killed outright.
  (while kill -0 $$ 2>/dev/null; do :; done) &
  loops+=($!)
done
echo "stress: $stress runs of the suite beside $cores busy loops" >&2
for run in $(seq "$stress"); do
  echo "stress: run $run of $stress" >&2
  if ! ctest --output-on-failure -j"$jobs" "$@"; then
    echo "stress: run $run of $stress failed; failed tests:" >&2
    sed 's/^[0-9]*:/  /' Testing/Temporary/LastTestsFailed.log >&2 2>/dev/null || true
    exit 1
  fi
done
echo "stress: all $stress runs passed" >&2
