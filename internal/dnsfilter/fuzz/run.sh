#!/usr/bin/env bash
# Builds the fuzz targets of the filter-list reader (Parse, then Decode of
# what it stored) and of the stored-content decoder against clang's
# libFuzzer runtime, and runs each for a bounded time.
#   run.sh SOURCE_DIR WORK_DIR [SECONDS]
#
# Compiled by g++ with comparison tracing and linked with the runtime that
# clang ships (the tree's C++ needs libstdc++ 12's <expected>). Exits 0 when
# that runtime is missing (nothing to run), else with the first failing
# fuzzer's status.
set -euo pipefail
src=$1 work=$2 secs=${3:-20}
runtime=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | tail -1 || true)
if [ -z "$runtime" ]; then
  echo "run.sh: no libFuzzer runtime (clang is not installed): skipped"
  exit 0
fi
mkdir -p "$work"
srcs=("$src/internal/dnsfilter/fuzz/filter_fuzz.cpp" "$src/internal/dnsfilter/filter.cpp"
      "$src/platform/base/encoding.cpp" "$src/platform/base/failure.cpp")
flags=(-std=c++2b -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -fsanitize-coverage=trace-cmp -I"$src")
for which in parse decode; do
  def=()
  [ "$which" = decode ] && def=(-DKM_FUZZ_DECODE)
  g++ "${flags[@]}" "${def[@]}" "${srcs[@]}" "$runtime" -lzstd -lfmt -lpthread -o "$work/${which}_fuzz"
  mkdir -p "$work/corpus-$which"
done
printf '\x000.0.0.0 ads.example.com tracker.example.net # x\n127.0.0.1 localhost\n' >"$work/corpus-parse/seed0"
printf '\x01*.example.org\nEXAMPLE.com.\n# c\n' >"$work/corpus-parse/seed1"
printf '\x02||ads.example.com^\n@@||ok.example.com^$important\n||x.com^$third-party\n' >"$work/corpus-parse/seed2"
printf 'e a.example.com\ns b.example.com\n' | zstd -q -c >"$work/corpus-decode/seed0"
cd "$work"
for which in parse decode; do
  ./${which}_fuzz -max_total_time="$secs" -use_value_profile=1 -rss_limit_mb=2048 -print_final_stats=1 "corpus-$which"
done
