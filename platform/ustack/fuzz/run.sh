#!/usr/bin/env bash
# Runs the stack's inbound fuzz target for a bounded time, seeded with the
# valid packets of testdata/inbound.hex.
#   run.sh SOURCE_DIR WORK_DIR [SECONDS]
# Exits 0 when clang's libFuzzer runtime is missing, else with the fuzzer's
# status.
. "$(dirname "$0")/../../../scripts/fuzz_common.sh"
fuzz_built ustack_inbound_fuzz
fuzz_seed_hex "$src/platform/ustack/testdata/inbound.hex" corpus
fuzz_run ustack_inbound_fuzz corpus 1024
