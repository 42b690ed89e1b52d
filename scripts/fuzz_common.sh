# Steps shared by the packages' fuzz/run.sh scripts; sourced, after which
# $src, $work and $secs hold the script's arguments (SOURCE_DIR WORK_DIR
# [SECONDS]).
#
# The targets are built with the tests (km_fuzz in cmake/kestramar.cmake)
# in WORK_DIR, when clang's libFuzzer run-time is installed. Without it
# there is nothing to run and the calling script exits 0.
set -euo pipefail
src=$1 work=$2 secs=${3:-20}
runtime=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | tail -1 || true)
if [ -z "$runtime" ]; then
  echo "run.sh: no libFuzzer runtime (clang is not installed): skipped"
  exit 0
fi
mkdir -p "$work"

# fuzz_built TARGET...: checks that the build has made each target in $work.
fuzz_built() {
  local out
  for out in "$@"; do
    [ -x "$work/$out" ] || { echo "run.sh: $work/$out is not built (build the tests first)" >&2; exit 1; }
  done
}

# fuzz_run TARGET CORPUS_DIR RSS_LIMIT_MB: runs a built target for $secs seconds.
fuzz_run() {
  (cd "$work" && "./$1" -max_total_time="$secs" -use_value_profile=1 -rss_limit_mb="$3" -print_final_stats=1 "$2")
}

# fuzz_seed_hex HEX_FILE CORPUS_DIR: one seed file per line of hex in
# HEX_FILE (blank lines and "#" comments skipped), in $work/CORPUS_DIR.
fuzz_seed_hex() {
  mkdir -p "$work/$2"
  local n=0 hex
  while read -r hex; do
    case "$hex" in ''|'#'*) continue ;; esac
    echo "$hex" | xxd -r -p >"$work/$2/seed$n"
    n=$((n + 1))
  done <"$1"
}
