#!/usr/bin/env bash
# Runs the Parse fuzz target for a bounded time, seeded with the captured
# corpus.
#   run.sh SOURCE_DIR WORK_DIR [SECONDS]
# Exits 0 when clang's libFuzzer runtime is missing, else with the fuzzer's
# status.
. "$(dirname "$0")/../../../scripts/fuzz_common.sh"
fuzz_built dns_parse_fuzz
mkdir -p "$work/corpus"
n=0
while read -r hex; do
  case "$hex" in ''|'#'*) continue ;; esac
  echo "$hex" | xxd -r -p >"$work/corpus/seed$n"
  n=$((n + 1))
done <"$src/platform/dns/testdata/corpus.hex"
fuzz_run dns_parse_fuzz corpus 1024
