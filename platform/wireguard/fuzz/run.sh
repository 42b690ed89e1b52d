#!/usr/bin/env bash
# Builds the message fuzz target and runs it for a bounded time, seeded
# with a valid message of each type (written by the same source built as a
# seed writer).
#   run.sh SOURCE_DIR WORK_DIR [SECONDS]
# Exits 0 when clang's libFuzzer runtime is missing, else with the fuzzer's
# status.
. "$(dirname "$0")/../../../scripts/fuzz_common.sh"
fuzz_built wireguard_message_fuzz wireguard_message_seeds wireguard_ipc_fuzz
mkdir -p "$work/corpus" "$work/ipc_corpus"
"$work/wireguard_message_seeds" "$work/corpus"
fuzz_run wireguard_message_fuzz corpus 1024
# Texts of each setting for the configuration target.
k=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
printf 'private_key=%s\nlisten_port=51820\nfwmark=7\n' "$k" >"$work/ipc_corpus/device"
printf 'public_key=%s\npreshared_key=%s\nendpoint=[2001:db8::1]:53\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\nallowed_ip=10.0.0.0/8\nallowed_ip=fd00::/64\nprotocol_version=1\n' "$k" "$k" >"$work/ipc_corpus/peer"
printf 'public_key=%s\nupdate_only=true\nallowed_ip=10.1.0.0/16\npublic_key=%s\nremove=true\n' "$k" "$k" >"$work/ipc_corpus/update"
fuzz_run wireguard_ipc_fuzz ipc_corpus 2048
