#!/usr/bin/env bash
# Runs the relay frame fuzz target for a bounded time, seeded with the
# frames of the fixed transcript and a few cut and oversized ones.
#   run.sh SOURCE_DIR WORK_DIR [SECONDS]
# Exits 0 when clang's libFuzzer runtime is missing, else with the fuzzer's
# status.
. "$(dirname "$0")/../../../scripts/fuzz_common.sh"
fuzz_built relay_frame_fuzz
fuzz_seed_hex "$src/platform/relay/testdata/corpus.hex" corpus
fuzz_run relay_frame_fuzz corpus 1024
