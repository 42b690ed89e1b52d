#!/usr/bin/env bash
# STUN Binding replies per second: our server and coturn (STUN only), each
# pinned to the same one core in turn, flooded by bench/stun_flood from the
# other cores, in a network namespace of its own with only lo. Prints each
# rate, the CPU each server used, and ours over coturn's.
#
#   bench/stun.sh BUILD_DIR [SECONDS] [CORE]
set -euo pipefail
build=$1 secs=${2:-10} core=${3:-2}
flood=$build/bench/stun_flood
command -v turnserver >/dev/null || { echo "stun.sh: coturn is not installed: skipped"; exit 0; }
[ "$(id -u)" = 0 ] || { echo "stun.sh: needs root for its namespace: skipped"; exit 0; }
. "$(dirname "$0")/netns.sh"
bench_netns kmstun "$core"

bench_start ours.log listening "$flood" serve 127.0.0.1:3478
ours_pid=$started
bench_start coturn.log "" turnserver --stun-only -n --no-cli --no-tls --no-dtls -L 127.0.0.1 \
  --listening-port 3479 --relay-threads 1 --simple-log --log-file stdout
coturn_pid=$started
sleep 1

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); servers on core $core, the flood on $others"
declare -A rate
for target in ours:3478:$ours_pid coturn:3479:$coturn_pid; do
  IFS=: read -r name port pid <<<"$target"
  cpu0=$(cpu_secs "$pid")
  out=$(ip netns exec "$P" taskset -c "$others" "$flood" flood "127.0.0.1:$port" "$secs")
  cpu=$(awk -v a="$cpu0" -v b="$(cpu_secs "$pid")" 'BEGIN {printf "%.2f", b - a}')
  rate[$name]=$(awk '{print $4}' <<<"$out")
  echo "$name: ${rate[$name]} replies/s ($out), $cpu s CPU in $secs s"
done
awk -v a="${rate[ours]}" -v b="${rate[coturn]}" 'BEGIN {printf "ours / coturn: %.2f\n", a / b}'
