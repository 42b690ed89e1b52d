#!/usr/bin/env bash
# Runs the stack's fuzz targets for a bounded time each: the inbound
# packet paths, seeded with the valid packets of testdata/inbound.hex, and
# TCP's segments around the windows.
#   run.sh SOURCE_DIR WORK_DIR [SECONDS]
# Exits 0 when clang's libFuzzer runtime is missing, else with the first
# failing fuzzer's status.
. "$(dirname "$0")/../../../scripts/fuzz_common.sh"
fuzz_built ustack_inbound_fuzz ustack_tcp_fuzz
fuzz_seed_hex "$src/platform/ustack/testdata/inbound.hex" corpus
fuzz_run ustack_inbound_fuzz corpus 1024
mkdir -p "$work/tcp_corpus"
fuzz_run ustack_tcp_fuzz tcp_corpus 600
