#!/usr/bin/env bash
# Builds the release configuration with the benchmarks and runs every one of
# them in a short mode, printing their figures. For a quick look and to keep
# them running; measure with longer runs (the benchmarks' own flags) before
# quoting a figure.
#
#   scripts/bench.sh
#
# KM_BUILD_DIR overrides the build directory (default build/bench, a release
# configuration of its own so that the run command's is left as it is);
# KM_JOBS the parallelism of ninja (default: the number of cores);
# KM_BENCH_MIN_TIME the seconds each Google Benchmark case runs at least
# (default 0.05).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The browser and its driver serve only the browser test.
sqlite_dir=$(KM_BROWSER_TESTS=0 "$root/scripts/setup.sh" --bench)
export CCACHE_BASEDIR="$root"
build=${KM_BUILD_DIR:-$root/build/bench}
jobs=${KM_JOBS:-$(nproc)}
min_time=${KM_BENCH_MIN_TIME:-0.05}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=release -DKM_SQLITE_DIR="$sqlite_dir" -DKM_BUILD_BENCHMARKS=ON >/dev/null
ninja -C "$build" -j"$jobs"

failed=0
found=0
for bench in "$build"/bench/*_bench; do
  [ -x "$bench" ] || continue
  found=1
  echo "== $(basename "$bench")"
  "$bench" --benchmark_min_time="$min_time" || { echo "bench.sh: $(basename "$bench") failed" >&2; failed=1; }
done
((found)) || { echo "bench.sh: no benchmark was built (is Google Benchmark installed?)" >&2; exit 1; }

# The HTTPS front under load, beside nginx when it is installed (the script
# says so and measures ours alone when it is not); it has no short mode of
# its own (rounds of a few seconds per case, KM_BENCH_ROUNDS and
# KM_BENCH_SECONDS) and needs wrk and h2load.
echo "== healthz_tls.sh"
if command -v wrk >/dev/null && command -v h2load >/dev/null; then
  "$root/bench/healthz_tls.sh" --nginx "$build" || { echo "bench.sh: healthz_tls.sh failed" >&2; failed=1; }
else
  echo "skipped: needs wrk and h2load (Debian packages wrk, nghttp2-client)"
fi

# The organisation's long lists beside nginx sending the same answers (one
# short round at 1,000 rows; needs h2load and nginx).
echo "== api_lists_h2load.sh"
if command -v h2load >/dev/null && command -v nginx >/dev/null; then
  KM_BENCH_ROWS=1000 KM_BENCH_ROUNDS=1 KM_BENCH_SECONDS=2 "$root/bench/api_lists_h2load.sh" "$build" ||
    { echo "bench.sh: api_lists_h2load.sh failed" >&2; failed=1; }
else
  echo "skipped: needs h2load and nginx (Debian packages nghttp2-client, nginx)"
fi

# The mesh DNS front under dnsperf beside unbound on the same core (needs
# root for its namespace, dnsperf and unbound).
echo "== dns_front.sh"
if [ "$(id -u)" -eq 0 ] && command -v dnsperf >/dev/null && command -v unbound >/dev/null; then
  "$root/bench/dns_front.sh" "$build" || { echo "bench.sh: dns_front.sh failed" >&2; failed=1; }
else
  echo "skipped: needs root, dnsperf and unbound (Debian packages dnsperf, unbound)"
fi

# TCP through WireGuard tunnels between two namespaces: the bare veth,
# wireguard-go, km-wgdev, and the two mixed; CPU per Gbit and ping under
# load (needs root, iperf3, wireguard-go and wg).
echo "== wireguard_tunnel.sh"
if [ "$(id -u)" -eq 0 ] && command -v iperf3 >/dev/null && command -v wireguard-go >/dev/null && command -v wg >/dev/null; then
  "$root/bench/wireguard_tunnel.sh" "$build" || { echo "bench.sh: wireguard_tunnel.sh failed" >&2; failed=1; }
else
  echo "skipped: needs root, iperf3, wireguard-go and wg (Debian packages iperf3, wireguard-go, wireguard-tools)"
fi

# Forwarded names through the front's DNS-over-HTTPS client: cache hits
# beside a caching unbound on the same core, then misses.
echo "== dns_forward.sh"
if [ "$(id -u)" -eq 0 ] && command -v dnsperf >/dev/null && command -v unbound >/dev/null; then
  "$root/bench/dns_forward.sh" "$build" || { echo "bench.sh: dns_forward.sh failed" >&2; failed=1; }
else
  echo "skipped: needs root, dnsperf and unbound (Debian packages dnsperf, unbound)"
fi
# The relay server on one core under clients of another process: relayed
# throughput, round trip, set-ups and idle clients (needs root for its
# namespace). A smaller idle population keeps the quick run quick.
echo "== relay.sh"
if [ "$(id -u)" -eq 0 ]; then
  "$root/bench/relay.sh" "$build" 2 "" 1000 || { echo "bench.sh: relay.sh failed" >&2; failed=1; }
else
  echo "skipped: needs root"
fi
# TCP of the userspace stack in memory, through a TUN device beside the
# kernel over a veth, and under wrk (needs root, iperf3 and wrk).
echo "== ustack_tcp.sh"
if [ "$(id -u)" -eq 0 ] && command -v iperf3 >/dev/null && command -v wrk >/dev/null; then
  "$root/bench/ustack_tcp.sh" "$build" 2 || { echo "bench.sh: ustack_tcp.sh failed" >&2; failed=1; }
else
  echo "skipped: needs root, iperf3 and wrk (Debian packages iperf3, wrk)"
fi
# TCP through the traversal socket beside the plain UDP bind, between two
# namespaces (needs root, iperf3 and wg).
echo "== traversal_tunnel.sh"
if [ "$(id -u)" -eq 0 ] && command -v iperf3 >/dev/null && command -v wg >/dev/null; then
  "$root/bench/traversal_tunnel.sh" "$build" 5 || { echo "bench.sh: traversal_tunnel.sh failed" >&2; failed=1; }
else
  echo "skipped: needs root, iperf3 and wg (Debian packages iperf3, wireguard-tools)"
fi
# The end-to-end test's lab (the server with its built-in gateway and two
# nodes in namespaces): access rule changes reaching a 1 kHz flow, and web
# requests through the entry proxy and the sidecar beside the direct path
# (needs root, what the end-to-end test needs, wrk, h2load and nginx). Short
# runs here: 5 changes of each kind, one round of 2 s per case.
for e2e in e2e_rules e2e_web; do
  echo "== $e2e.sh"
  if [ "$(id -u)" -eq 0 ] && command -v wrk >/dev/null && command -v h2load >/dev/null && command -v nginx >/dev/null; then
    KM_BENCH_ROUNDS=1 KM_BENCH_SECONDS=2 "$root/bench/$e2e.sh" "$build" 5 || { echo "bench.sh: $e2e.sh failed" >&2; failed=1; }
  else
    echo "skipped: needs root, wrk, h2load and nginx (Debian packages wrk, nghttp2-client, nginx-light)"
  fi
done
exit "$failed"
