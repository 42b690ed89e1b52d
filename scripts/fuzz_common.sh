# Steps shared by the packages' fuzz/run.sh scripts; sourced, after which
# $src, $work and $secs hold the script's arguments (SOURCE_DIR WORK_DIR
# [SECONDS]) and $runtime clang's libFuzzer runtime.
#
# The tree's C++ needs libstdc++ 12's <expected>, which clang 14 cannot
# compile, so targets are compiled by g++ with comparison tracing
# (-fsanitize-coverage=trace-cmp, which libFuzzer's value profile reads) and
# linked with the runtime that clang ships. Without that runtime there is
# nothing to run and the calling script exits 0.
set -euo pipefail
src=$1 work=$2 secs=${3:-20}
runtime=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | tail -1 || true)
if [ -z "$runtime" ]; then
  echo "run.sh: no libFuzzer runtime (clang is not installed): skipped"
  exit 0
fi
mkdir -p "$work"

# fuzz_build OUTPUT SOURCE... [-DNAME...] [-lLIB...]: one fuzz target in $work.
fuzz_build() {
  local out=$1
  shift
  g++ -std=c++2b -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined \
    -fsanitize-coverage=trace-cmp -I"$src" "$@" "$runtime" -lfmt -lpthread -o "$work/$out"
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
