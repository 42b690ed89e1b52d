#!/usr/bin/env bash
# Runs the fuzz target of the client's checks on outside text for a bounded
# time, seeded with one input of each check (the first byte picks it).
#   run.sh SOURCE_DIR WORK_DIR [SECONDS]
# Exits 0 when clang's libFuzzer runtime is missing, else with the fuzzer's status.
. "$(dirname "$0")/../../../scripts/fuzz_common.sh"
fuzz_built checks_fuzz
corpus="$work/corpus-checks"
mkdir -p "$corpus"
printf '\000HTTP/1.1 200 Connection established\r\n\r\n' >"$corpus/reply"
printf '\001.example, 127.0.0.1, [::1]:443\na.example' >"$corpus/noproxy"
printf '\002/api/v1/devices/%%2e%%2E/me?x=1' >"$corpus/path"
fuzz_run checks_fuzz corpus-checks 1024
