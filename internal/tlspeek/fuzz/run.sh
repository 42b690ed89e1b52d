#!/usr/bin/env bash
# Runs the fuzz target of the hello reader for a bounded time, seeded with
# the captured hellos of openssl s_client and curl, whole and in small reads.
#   run.sh SOURCE_DIR WORK_DIR [SECONDS]
# Exits 0 when clang's libFuzzer runtime is missing, else with the fuzzer's status.
. "$(dirname "$0")/../../../scripts/fuzz_common.sh"
fuzz_built hello_fuzz
corpus="$work/corpus-hello"
mkdir -p "$corpus"
for name in openssl_hello curl_hello; do
  file="$src/internal/tlspeek/testdata/$name.bin"
  { printf '\x00'; cat "$file"; } >"$corpus/$name-whole"
  { printf '\x03\x00\x3f\x07'; cat "$file"; } >"$corpus/$name-split"
done
fuzz_run hello_fuzz corpus-hello 2048
