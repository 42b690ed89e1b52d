#!/usr/bin/env bash
# Builds the test configuration (sanitizers on, every benchmark compiled but
# not run) and runs every test through CTest.
#
#   scripts/test.sh [--stress N] [CTEST_ARGS...]
#
# With CTEST_ARGS only the programs of the tests they select are built (with
# what those depend on); with none, everything, every benchmark included.
# --stress N runs the whole suite N times while one busy loop per core keeps
# the CPUs contended, and stops at the first failing run. Other arguments go
# to ctest (for example -R 'db_test|store'). KM_BUILD_DIR overrides the build
# directory (default build/test); KM_JOBS the parallelism of ninja and ctest
# (default: the number of cores). A full run ends with the build's cost:
# the sum of its steps' times, split, and the slowest steps.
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

# The build targets "<folder>/all" of the folders whose CMakeLists.txt
# register the tests that ctest selects with "$@" (a folder with no such
# target gives its nearest parent's): each test's programs are built there
# or are dependencies of what is.
selected_folders() {
  local build=$1
  shift
  ctest --test-dir "$build" --show-only=json-v1 "$@" |
    python3 -c '
import json, os, subprocess, sys
build, source = sys.argv[1], sys.argv[2]
phony = set()
for line in subprocess.run(["ninja", "-C", build, "-t", "targets", "all"], capture_output=True, text=True,
                           check=True).stdout.splitlines():
    name = line.split(":", 1)[0]
    if name.endswith("/all"):
        phony.add(name[:-4])
shown = json.load(sys.stdin)
graph = shown.get("backtraceGraph", {"nodes": [], "files": []})
folders = set()
for test in shown.get("tests", []):
    node = test.get("backtrace")
    while node is not None:
        path = graph["files"][graph["nodes"][node]["file"]]
        if os.path.basename(path) == "CMakeLists.txt":
            break
        node = graph["nodes"][node].get("parent")
    if node is None:
        folders.add("all")
        continue
    folder = os.path.relpath(os.path.dirname(path), source)
    while folder not in ("", ".") and folder not in phony:
        folder = os.path.dirname(folder)
    folders.add("all" if folder in ("", ".") else folder + "/all")
for folder in sorted(folders):
    print(folder)
' "$build" "$root"
}

sqlite_dir=$("$root/scripts/setup.sh")
export CCACHE_BASEDIR="$root"
build=${KM_BUILD_DIR:-$root/build/test}
jobs=${KM_JOBS:-$(nproc)}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=test -DKM_SQLITE_DIR="$sqlite_dir" -DKM_BUILD_BENCHMARKS=ON >/dev/null
# With a selection (ctest arguments), only what the selected tests run is
# built: the folder of each program their commands name, with what it
# depends on. With none, everything, benchmarks included.
targets=()
if (($#)); then
  mapfile -t targets < <(selected_folders "$build" "$@")
  ((${#targets[@]})) || echo "test.sh: no test matches; nothing to build" >&2
else
  targets=(all)
fi
started=$(date +%s)
((${#targets[@]} == 0)) || ninja -C "$build" -j"$jobs" "${targets[@]}"
cd "$build"

# After a full run, what the build costs (scripts/build_cost.py): every
# step recorded in the tree, then the steps this run took.
build_cost() {
  if ((${#targets[@]} == 1)) && [ "${targets[0]}" = all ]; then
    python3 "$root/scripts/build_cost.py" "$build" || true
    python3 "$root/scripts/build_cost.py" --since "$started" --top 0 "$build" || true
  fi
}

if [ "$stress" -eq 0 ]; then
  status=0
  ctest --output-on-failure -j"$jobs" "$@" || status=$?
  build_cost
  exit "$status"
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
build_cost
