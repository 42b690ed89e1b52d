#!/usr/bin/env bash
# Runs the LAN translation fuzz target for a bounded time, seeded with a
# flow of valid packets (out, the reply, an error about it, a clamped SYN),
# then the shared WireGuard listener's target and the VPN host's JSON.
#   run.sh SOURCE_DIR WORK_DIR [SECONDS]
# Exits 0 when clang's libFuzzer runtime is missing, else with the fuzzer's
# status.
. "$(dirname "$0")/../../../scripts/fuzz_common.sh"
fuzz_built dataplane_wgnat_fuzz dataplane_wglisten_fuzz dataplane_vpn_json_fuzz
fuzz_seed_hex "$src/internal/dataplane/testdata/wgnat_corpus.hex" corpus
fuzz_run dataplane_wgnat_fuzz corpus 1024
# The listener's routing and the devices' checks, from an empty corpus.
mkdir -p "$work/wglisten_corpus"
fuzz_run dataplane_wglisten_fuzz wglisten_corpus 2048
# The VPN host's JSON records, from an empty corpus.
mkdir -p "$work/vpn_json_corpus"
fuzz_run dataplane_vpn_json_fuzz vpn_json_corpus 4096
