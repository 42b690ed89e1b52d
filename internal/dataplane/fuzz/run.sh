#!/usr/bin/env bash
# Runs the LAN translation fuzz target for a bounded time, seeded with a
# flow of valid packets (out, the reply, an error about it, a clamped SYN).
#   run.sh SOURCE_DIR WORK_DIR [SECONDS]
# Exits 0 when clang's libFuzzer runtime is missing, else with the fuzzer's
# status.
. "$(dirname "$0")/../../../scripts/fuzz_common.sh"
fuzz_built dataplane_wgnat_fuzz
fuzz_seed_hex "$src/internal/dataplane/testdata/wgnat_corpus.hex" corpus
fuzz_run dataplane_wgnat_fuzz corpus 1024
