#!/usr/bin/env bash
# Builds the two fuzz targets of the configuration readers (WireGuard and
# OpenVPN) against clang's libFuzzer runtime and runs each for a bounded time.
#   run.sh SOURCE_DIR WORK_DIR [SECONDS]
#
# Compiled by g++ with comparison tracing and linked with the runtime that
# clang ships (the tree's C++ needs libstdc++ 12's <expected>). Exits 0 when
# that runtime is missing (nothing to run), else with the first failing
# fuzzer's status.
set -euo pipefail
src=$1 work=$2 secs=${3:-20}
runtime=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | tail -1 || true)
if [ -z "$runtime" ]; then
  echo "run.sh: no libFuzzer runtime (clang is not installed): skipped"
  exit 0
fi
mkdir -p "$work"
srcs=("$src/internal/extexit/fuzz/config_fuzz.cpp" "$src/internal/extexit/config.cpp"
      "$src/platform/netip/netip.cpp" "$src/platform/base/encoding.cpp" "$src/platform/base/failure.cpp")
flags=(-std=c++2b -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -fsanitize-coverage=trace-cmp -I"$src")
for which in wireguard openvpn; do
  def=()
  [ "$which" = openvpn ] && def=(-DKM_FUZZ_OPENVPN)
  g++ "${flags[@]}" "${def[@]}" "${srcs[@]}" "$runtime" -lfmt -lpthread -o "$work/${which}_fuzz"
  mkdir -p "$work/corpus-$which"
done
printf '[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = h:51820\nAllowedIPs = 0.0.0.0/0\n' \
  >"$work/corpus-wireguard/seed0"
printf 'client\nremote h 1194\n<ca>\nx\n</ca>\nauth-user-pass\n<auth-user-pass>\nu\n</auth-user-pass>\n' \
  >"$work/corpus-openvpn/seed0"
cd "$work"
for which in wireguard openvpn; do
  ./${which}_fuzz -max_total_time="$secs" -use_value_profile=1 -rss_limit_mb=1024 -print_final_stats=1 "corpus-$which"
done
