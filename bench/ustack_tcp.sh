#!/usr/bin/env bash
# TCP of the userspace stack: one stream between two stacks in memory,
# 10,000 idle connections, iperf3 through a TUN device whose stack forwards
# each flow to a kernel socket beside iperf3 straight over the veth, and new
# connections a second from wrk to an HTTP server on a stack listener beside
# the same server on a kernel socket. The program runs pinned to CORE; with
# TOOL_CORES (a taskset list) the stack's loop thread alone stays on CORE
# and the rest of the program, iperf3 and wrk run on TOOL_CORES (else they
# share CORE). Every case is measured in the one run; further arguments go
# to the benchmark program.
#
#   bench/ustack_tcp.sh BUILD_DIR [CORE [TOOL_CORES [ARGS...]]]
set -euo pipefail
build=$1 core=${2:-2} tools=${3:-}
shift $(($# < 3 ? $# : 3))
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); the stack's loop on core $core, tools on ${tools:-$core}"
if [ -n "$tools" ]; then
  KM_STACK_CORE=$core exec taskset -c "$tools" "$build/bench/ustack_tcp_load" "$@"
fi
exec taskset -c "$core" "$build/bench/ustack_tcp_load" "$@"
