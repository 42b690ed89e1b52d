#!/usr/bin/env bash
# Runs the STUN message fuzz target for a bounded time, seeded with a
# Binding request, a request with attributes and the sample responses.
#   run.sh SOURCE_DIR WORK_DIR [SECONDS]
# Exits 0 when clang's libFuzzer runtime is missing, else with the fuzzer's
# status.
. "$(dirname "$0")/../../../scripts/fuzz_common.sh"
fuzz_built stun_message_fuzz
fuzz_seed_hex "$src/platform/stun/testdata/corpus.hex" corpus
fuzz_run stun_message_fuzz corpus 1024
