#!/usr/bin/env bash
# TCP of the userspace stack: one stream between two stacks in memory,
# 10,000 idle connections, iperf3 through a TUN device whose stack forwards
# each flow to a kernel socket beside iperf3 straight over the veth, and new
# connections a second from wrk to an HTTP server on a stack listener beside
# the same server on a kernel socket. The program runs pinned to CORE
# (iperf3 and wrk run unpinned); every case is measured in the one run.
#
#   bench/ustack_tcp.sh BUILD_DIR [CORE]
set -euo pipefail
build=$1 core=${2:-2}
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); the stack's process on core $core"
exec taskset -c "$core" "$build/bench/ustack_tcp_load"
