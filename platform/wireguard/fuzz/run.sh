#!/usr/bin/env bash
# Builds the message fuzz target and runs it for a bounded time, seeded
# with a valid message of each type (written by the same source built as a
# seed writer).
#   run.sh SOURCE_DIR WORK_DIR [SECONDS]
# Exits 0 when clang's libFuzzer runtime is missing, else with the fuzzer's
# status.
. "$(dirname "$0")/../../../scripts/fuzz_common.sh"
fuzz_built wireguard_message_fuzz wireguard_message_seeds
mkdir -p "$work/corpus"
"$work/wireguard_message_seeds" "$work/corpus"
fuzz_run wireguard_message_fuzz corpus 1024
