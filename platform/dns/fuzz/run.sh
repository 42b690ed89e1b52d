#!/usr/bin/env bash
# Builds the Parse fuzz target against clang's libFuzzer runtime and runs it
# for a bounded time, seeded with the captured corpus.
#   run.sh SOURCE_DIR WORK_DIR [SECONDS]
#
# The tree's C++ needs libstdc++ 12's <expected>, which clang 14 cannot
# compile, so the target is compiled by g++ with comparison tracing
# (-fsanitize-coverage=trace-cmp, which libFuzzer's value profile reads) and
# linked with the runtime that clang ships. Exits 0 when that runtime is
# missing (nothing to run), else with the fuzzer's status.
set -euo pipefail
src=$1 work=$2 secs=${3:-20}
runtime=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | tail -1 || true)
if [ -z "$runtime" ]; then
  echo "run.sh: no libFuzzer runtime (clang is not installed): skipped"
  exit 0
fi
mkdir -p "$work/corpus"
g++ -std=c++2b -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize-coverage=trace-cmp \
  -I"$src" "$src/platform/dns/fuzz/parse_fuzz.cpp" "$src/platform/dns/message.cpp" \
  "$src/platform/base/failure.cpp" "$runtime" -lfmt -lpthread -o "$work/dns_parse_fuzz"
n=0
while read -r hex; do
  case "$hex" in ''|'#'*) continue ;; esac
  echo "$hex" | xxd -r -p >"$work/corpus/seed$n"
  n=$((n + 1))
done <"$src/platform/dns/testdata/corpus.hex"
cd "$work"
exec ./dns_parse_fuzz -max_total_time="$secs" -use_value_profile=1 -rss_limit_mb=1024 -print_final_stats=1 corpus
