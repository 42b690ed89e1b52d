#!/usr/bin/env bash
# Runs the fuzz targets of the filter-list reader (Parse, then Decode of
# what it stored) and of the stored-content decoder, each for a bounded time.
#   run.sh SOURCE_DIR WORK_DIR [SECONDS]
# Exits 0 when clang's libFuzzer runtime is missing, else with the first
# failing fuzzer's status.
. "$(dirname "$0")/../../../scripts/fuzz_common.sh"
fuzz_built parse_fuzz decode_fuzz
mkdir -p "$work/corpus-parse" "$work/corpus-decode"
printf '\x000.0.0.0 ads.example.com tracker.example.net # x\n127.0.0.1 localhost\n' >"$work/corpus-parse/seed0"
printf '\x01*.example.org\nEXAMPLE.com.\n# c\n' >"$work/corpus-parse/seed1"
printf '\x02||ads.example.com^\n@@||ok.example.com^$important\n||x.com^$third-party\n' >"$work/corpus-parse/seed2"
printf 'e a.example.com\ns b.example.com\n' | zstd -q -c >"$work/corpus-decode/seed0"
for which in parse decode; do
  fuzz_run "${which}_fuzz" "corpus-$which" 2048
done
