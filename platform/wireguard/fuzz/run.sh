#!/usr/bin/env bash
# Builds the message fuzz target and runs it for a bounded time, seeded
# with a valid message of each type (written by the same source built as a
# seed writer).
#   run.sh SOURCE_DIR WORK_DIR [SECONDS]
# Exits 0 when clang's libFuzzer runtime is missing, else with the fuzzer's
# status.
. "$(dirname "$0")/../../../scripts/fuzz_common.sh"
sources=()
for f in aead blake2s cookie core dh handshake keypair keys mac mac_simd messages; do
  sources+=("$src/platform/wireguard/$f.cpp")
done
for f in base/failure base/clock base/timer base/encoding netip/netip noise/noise; do
  sources+=("$src/platform/$f.cpp")
done
fuzz_build wireguard_message_fuzz "$src/platform/wireguard/fuzz/message_fuzz.cpp" "${sources[@]}" -lcrypto -lsodium
g++ -std=c++2b -O1 -DKM_FUZZ_WRITE_SEEDS -I"$src" "$src/platform/wireguard/fuzz/message_fuzz.cpp" "${sources[@]}" \
  -lcrypto -lsodium -lfmt -lpthread -o "$work/wireguard_message_seeds"
mkdir -p "$work/corpus"
"$work/wireguard_message_seeds" "$work/corpus"
fuzz_run wireguard_message_fuzz corpus 1024
