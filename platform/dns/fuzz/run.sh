#!/usr/bin/env bash
# Runs the Parse fuzz target for a bounded time, seeded with the captured
# corpus.
#   run.sh SOURCE_DIR WORK_DIR [SECONDS]
# Exits 0 when clang's libFuzzer runtime is missing, else with the fuzzer's
# status.
. "$(dirname "$0")/../../../scripts/fuzz_common.sh"
fuzz_built dns_parse_fuzz
fuzz_seed_hex "$src/platform/dns/testdata/corpus.hex" corpus
fuzz_run dns_parse_fuzz corpus 1024
