#!/usr/bin/env bash
# Builds the ThreadSanitizer configuration (build type "tsan": -O1 -g
# -fsanitize=thread; it cannot be combined with the address sanitizer of
# the test configuration) and runs the package tests of the concurrent code
# under it through CTest.
#
#   scripts/tsan.sh [CTEST_ARGS...]
#
# Without arguments it runs base_test, db_test, store_test, core_test,
# http_test, packet_test, netip_test, control_test, dnssrv_test, acmedns_test,
# tlspeek_test, docker_test, ustack_test, wireguard_test and mesh_test; arguments go to
# ctest instead (for example -R db_test), and then only the test programs
# whose names the arguments' -R pattern matches are built. No
# suppression file is used: a report fails the test (halt_on_error).
# KM_BUILD_DIR overrides the build directory (default build/tsan); KM_JOBS
# the parallelism of ninja and ctest (default: the number of cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# The browser and its driver serve only the browser test.
sqlite_dir=$(KM_BROWSER_TESTS=0 "$root/scripts/setup.sh")
export CCACHE_BASEDIR="$root"
build=${KM_BUILD_DIR:-$root/build/tsan}
jobs=${KM_JOBS:-$(nproc)}
tests=(base_test db_test store_test core_test http_test packet_test netip_test control_test dnssrv_test acmedns_test
  tlspeek_test docker_test ustack_test wireguard_test mesh_test)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=tsan -DKM_SQLITE_DIR="$sqlite_dir" -DKM_BUILD_BENCHMARKS=OFF >/dev/null
# A -R pattern among the arguments narrows the build to the programs it names.
build_targets=("${tests[@]}")
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  if [[ ${args[i]} == -R && $((i + 1)) -lt ${#args[@]} ]]; then
    mapfile -t build_targets < <(printf '%s\n' "${tests[@]}" | grep -E -- "${args[i + 1]}" || true)
  fi
done
if ((${#build_targets[@]} == 0)); then
  echo "tsan.sh: the -R pattern names none of: ${tests[*]}" >&2
  exit 2
fi
ninja -C "$build" -j"$jobs" "${build_targets[@]}"
cd "$build"

# second_deadlock_stack names both lock orders of a reported inversion.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
if (($#)); then
  ctest --output-on-failure -j"$jobs" "$@"
else
  regex="^($(IFS='|'; echo "${tests[*]}"))(_[0-9]+)?\$"
  ctest --output-on-failure -j"$jobs" -R "$regex"
fi
