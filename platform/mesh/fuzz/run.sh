#!/usr/bin/env bash
# Runs the mesh fuzz targets for a bounded time each.
#   run.sh SOURCE_DIR WORK_DIR [SECONDS]
# Exits 0 when clang's libFuzzer runtime is missing, else with the first
# failing fuzzer's status.
. "$(dirname "$0")/../../../scripts/fuzz_common.sh"
fuzz_built mesh_filter_fuzz mesh_masquerade_fuzz
mkdir -p "$work/filter_corpus"
fuzz_run mesh_filter_fuzz filter_corpus 1024
fuzz_built mesh_masquerade_fuzz
fuzz_seed_hex "$src/platform/packet/testdata/corpus.hex" masquerade_corpus
fuzz_run mesh_masquerade_fuzz masquerade_corpus 1024
fuzz_built mesh_disco_fuzz
mkdir -p "$work/disco_corpus"
fuzz_run mesh_disco_fuzz disco_corpus 1500
