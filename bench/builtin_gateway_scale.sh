#!/usr/bin/env bash
# The built-in gateway's cost per organisation: bench/builtin_gateway_scale
# with no organisation, then with each count given (default 100 and 1000),
# each in a fresh process on the same processors, and the growth per
# organisation over the run without any.
#
#   bench/builtin_gateway_scale.sh [BUILD_DIR] [COUNT...]   (a release build; default build/rel)
#
# KM_BENCH_CPUS (default: the last two processors) pins the runs;
# KM_BENCH_SETTLE (default 15) is how long the stacks idle before the
# figures are taken.
set -euo pipefail

BUILD=${1:-build/rel}
shift || true
COUNTS=("$@")
((${#COUNTS[@]})) || COUNTS=(100 1000)
BIN=$BUILD/bench/builtin_gateway_scale
[ -x "$BIN" ] || { echo "missing $BIN: build the release type with KM_BUILD_BENCHMARKS=ON" >&2; exit 1; }
CPUS=$(nproc)
PIN=${KM_BENCH_CPUS:-$((CPUS - 2))-$((CPUS - 1))}
SETTLE=${KM_BENCH_SETTLE:-15}

echo "on processors $PIN, $SETTLE s idle before the figures"
uptime
base=
for n in 0 "${COUNTS[@]}"; do
  echo "== $n organisations"
  out=$(taskset -c "$PIN" "$BIN" --orgs "$n" --settle "$SETTLE")
  echo "$out"
  line=$(grep '^figures ' <<<"$out")
  if [ "$n" = 0 ]; then
    base=$line
    continue
  fi
  awk -v b="$base" -v l="$line" 'BEGIN {
    split(b, bf, " "); split(l, lf, " ")
    for (i in bf) { split(bf[i], kv, "="); base[kv[1]] = kv[2] }
    for (i in lf) { split(lf[i], kv, "="); now[kv[1]] = kv[2] }
    n = now["orgs"]
    printf "per organisation over the run without any (%d): resident %.3f MiB, heap %.3f MiB, threads %.3f, descriptors %.2f, armed timers %.2f; every stack running %.1f s after the enrolment\n",
      n, (now["rss_mib"] - base["rss_mib"]) / n, (now["heap_mib"] - base["heap_mib"]) / n,
      (now["threads"] - base["threads"]) / n, (now["fds"] - base["fds"]) / n, (now["timers"] - base["timers"]) / n,
      now["running_s"]
  }'
done
uptime
