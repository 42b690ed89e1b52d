#!/usr/bin/env bash
# Builds the packet parsing fuzz target and runs it for a bounded time,
# seeded with the valid packets of the views' tests.
#   run.sh SOURCE_DIR WORK_DIR [SECONDS]
# Exits 0 when clang's libFuzzer runtime is missing, else with the fuzzer's
# status.
. "$(dirname "$0")/../../../scripts/fuzz_common.sh"
fuzz_build packet_parse_fuzz "$src/platform/packet/fuzz/parse_fuzz.cpp" "$src/platform/packet/flow.cpp" \
  "$src/platform/packet/views.cpp" "$src/platform/packet/checksum.cpp" "$src/platform/netip/netip.cpp" \
  "$src/platform/base/failure.cpp" "$src/platform/base/encoding.cpp"
fuzz_seed_hex "$src/platform/packet/testdata/corpus.hex" corpus
fuzz_run packet_parse_fuzz corpus 1024
