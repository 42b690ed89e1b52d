#!/usr/bin/env bash
# Runs the fuzz target of the Engine reply readers for a bounded time, seeded
# with a container list and a container's details.
#   run.sh SOURCE_DIR WORK_DIR [SECONDS]
# Exits 0 when clang's libFuzzer runtime is missing, else with the fuzzer's status.
. "$(dirname "$0")/../../../scripts/fuzz_common.sh"
fuzz_built records_fuzz
corpus="$work/corpus-records"
mkdir -p "$corpus"
printf '%s' '[{"Names":["/web"],"State":"running","Labels":{"com.docker.compose.service":"web"},"Ports":[{"PrivatePort":80,"Type":"tcp"}],"NetworkSettings":{"Networks":{"n":{"IPAddress":"10.0.0.2","GlobalIPv6Address":"fd00::2"}}}}]' \
  >"$corpus/list"
printf '%s' '{"State":{"Running":true},"networksettings":{"networks":{"a":{"ipaddress":"::ffff:10.0.0.5"}}}}' >"$corpus/inspect"
fuzz_run records_fuzz corpus-records 1024
