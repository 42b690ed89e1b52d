#!/usr/bin/env bash
# Runs the packet parsing fuzz target for a bounded time,
# seeded with the valid packets of the views' tests.
#   run.sh SOURCE_DIR WORK_DIR [SECONDS]
# Exits 0 when clang's libFuzzer runtime is missing, else with the fuzzer's
# status.
. "$(dirname "$0")/../../../scripts/fuzz_common.sh"
fuzz_built packet_parse_fuzz
fuzz_seed_hex "$src/platform/packet/testdata/corpus.hex" corpus
fuzz_run packet_parse_fuzz corpus 1024
