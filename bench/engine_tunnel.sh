#!/usr/bin/env bash
# The assembled mesh engine on kernel TUNs in two namespaces over one veth
# (bench/engine_node, behind an admitting filter), beside wireguard-go to
# wireguard-go over the same veth, in one run: both engines, the engine to
# wireguard-go and back. TCP with 1 and 4 streams, ping idle and under
# load, UDP packets per second, CPU seconds per Gbit/s of both sides; every
# tunnel at the engine's MTU of 1280. The cases and the measurements are
# bench/wireguard_tunnel.sh's.
#
#   bench/engine_tunnel.sh BUILD_DIR [SECONDS]
#
# Needs root, iperf3, wireguard-go and wg; BUILD_DIR holds bench/engine_node.
exec env CASES="${CASES:-go-go eng-eng eng-go go-eng}" TUN_MTU="${TUN_MTU:-1280}" UDP="${UDP:-1}" \
  "$(dirname "$0")/wireguard_tunnel.sh" "$@"
