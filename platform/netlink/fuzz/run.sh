#!/usr/bin/env bash
# Runs the netlink parser's fuzz target for a bounded time, seeded with a
# route, an address, a link and a rule message as the kernel sends them.
#   run.sh SOURCE_DIR WORK_DIR [SECONDS]
. "$(dirname "$0")/../../../scripts/fuzz_common.sh"
fuzz_built netlink_parse_fuzz
fuzz_seed_hex "$src/platform/netlink/fuzz/corpus.hex" corpus
fuzz_run netlink_parse_fuzz corpus 1024
