#!/usr/bin/env bash
# Runs the two fuzz targets of the configuration readers (WireGuard and
# OpenVPN), each for a bounded time.
#   run.sh SOURCE_DIR WORK_DIR [SECONDS]
# Exits 0 when clang's libFuzzer runtime is missing, else with the first
# failing fuzzer's status.
. "$(dirname "$0")/../../../scripts/fuzz_common.sh"
fuzz_built wireguard_fuzz openvpn_fuzz
mkdir -p "$work/corpus-wireguard" "$work/corpus-openvpn"
printf '[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = h:51820\nAllowedIPs = 0.0.0.0/0\n' \
  >"$work/corpus-wireguard/seed0"
printf 'client\nremote h 1194\n<ca>\nx\n</ca>\nauth-user-pass\n<auth-user-pass>\nu\n</auth-user-pass>\n' \
  >"$work/corpus-openvpn/seed0"
for which in wireguard openvpn; do
  fuzz_run "${which}_fuzz" "corpus-$which" 1024
done
