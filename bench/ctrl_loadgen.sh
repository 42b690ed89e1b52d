#!/usr/bin/env bash
# The control server under ctrl_loadgen, over loopback: a generated
# organisation of NODES devices written by ctrl_synth_seed into a fresh data
# directory, `kestramar-server serve` pinned to two cores (so 2 network
# threads and 2 workers), the load generator on the other cores, every node
# speaking as one of the organisation's devices over the real channel (TLS,
# WebSocket, Noise, HTTP/2) and holding its map stream. Runs:
#   connect   every node at once: when all held their first map; the
#             server's resident memory before and after, per node
#   reports   unchanged reports from every node (REPORT_MS apart, from when
#             every node holds its first map), the rates offered and
#             answered; the database's write-ahead log before and after
#   online    LATE nodes brought online one a second while the rest hold
#             their streams: delay to the peers' next map
#   dns       "/dns" for each node's own mesh name from DNS_NODES channels
#             (2 calls in flight on each, back to back)
#   dns_rate  the same at a fixed rate, DNS_RATE calls a second offered by
#             the channels together whatever the answers' pace, for the
#             latency at that rate
#   entry     "/entry/check" of one seeded entry session from DNS_NODES
#             channels of the organisation's entry node (calls only: the
#             server checks the node against the map it compiled for it)
#   rules     CHANGES access-rule changes through the server's API while
#             every node holds its stream, a rule giving a server's service
#             to the team whose members hold about 1,000 of the devices,
#             created and deleted in turn: from each call to the last
#             node's decoded delta
#   rules_all the same with the team whose members hold the most devices (a
#             rule for everyone may reach a service only through its public
#             names, which changes no node's map)
# Prints each run's figures, the server's resident memory after each run
# (and in "rules" and "rules_all" after each change) and the load average.
#
#   bench/ctrl_loadgen.sh [BUILD_DIR (default build/release)] [NODES (default 10000)]
#
# KM_LOADGEN_SECONDS (default 40) is the length of each run;
# KM_LOADGEN_RUNS (default "connect reports online dns entry rules rules_all")
# the runs made; KM_LOADGEN_CHANGES (default 50) the changes of "rules",
# KM_LOADGEN_CHANGES_ALL (default the same) those of "rules_all" (these runs
# last as long as their changes take, at most 600 s); KM_LOADGEN_DNS_RATE
# (default 40000) the rate of "dns_rate", which is not in the default runs;
# KM_LOADGEN_CPUS (default 2 to the last core) the cores of the generator,
# one thread on each; KM_LOADGEN_SERVER_CPUS (default 0,1) the server's two;
# KM_LOADGEN_REPORT_MS (default: what makes the nodes offer a little over
# 20,000 reports a second together) the time between two reports of a node;
# KM_LOADGEN_SERVER_ENV (default none) NAME=VALUE settings, separated by
# spaces, added to the server's environment (allocator settings).
set -euo pipefail
# shellcheck source=bench/own_netns.sh
. "$(dirname "$0")/own_netns.sh" "$@"

BUILD=${1:-build/release}
NODES=${2:-10000}
SECS=${KM_LOADGEN_SECONDS:-40}
RUNS=${KM_LOADGEN_RUNS:-connect reports online dns entry rules rules_all}
CHANGES=${KM_LOADGEN_CHANGES:-50}
CHANGES_ALL=${KM_LOADGEN_CHANGES_ALL:-$CHANGES}
LATE=${KM_LOADGEN_LATE:-20}
DNS_NODES=${KM_LOADGEN_DNS_NODES:-1000}
DNS_RATE=${KM_LOADGEN_DNS_RATE:-40000}
SERVER=$BUILD/cmd/kestramar-server/kestramar-server
SEED=$BUILD/bench/ctrl_synth_seed
GEN=$BUILD/bench/ctrl_loadgen
for f in "$SERVER" "$SEED" "$GEN"; do
  [ -x "$f" ] || { echo "missing $f: build kestramar-server, ctrl_synth_seed and ctrl_loadgen" >&2; exit 1; }
done
CPUS=$(nproc)
SERVER_CPUS=${KM_LOADGEN_SERVER_CPUS:-0,1}
LOAD_CPUS=${KM_LOADGEN_CPUS:-2-$((CPUS - 1))}
# One generator thread per core it may use.
LOAD_THREADS=$(taskset -c "$LOAD_CPUS" nproc)

RUN=$(mktemp -d /tmp/km-ctrl-loadgen.XXXXXX)
PID=
cleanup() {
  if [ -n "$PID" ]; then kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$RUN"
}
trap cleanup EXIT

KEY=$(head -c 32 /dev/urandom | base64)
URL=https://control.example.test
echo "seeding $NODES devices"
"$SEED" "$RUN/data" "$KEY" "$URL" "$NODES" "$RUN/ids" | tee "$RUN/seed"
AUTH=$(sed -n 's/^auth_key=//p' "$RUN/seed")
HELD=$(wc -l <"$RUN/ids")
# By default every node reports often enough that together they offer a
# little over 20,000 a second (their timers fire a little late).
REPORT_MS=${KM_LOADGEN_REPORT_MS:-$(( (HELD < NODES ? HELD : NODES) / 21 ))}
[ "$REPORT_MS" -ge 1 ] || REPORT_MS=1

# shellcheck disable=SC2086 # the settings are words of their own
env ${KM_LOADGEN_SERVER_ENV:-} KESTRAMAR_PUBLIC_URL=$URL KESTRAMAR_MASTER_KEY=$KEY KESTRAMAR_DATA_DIR=$RUN/data \
  KESTRAMAR_LISTEN_HTTPS=127.0.0.1:0 KESTRAMAR_LISTEN_HTTP=- \
  taskset -c "$SERVER_CPUS" "$SERVER" serve 2>"$RUN/server.log" &
PID=$!
for _ in $(seq 300); do grep -q 'msg=listening' "$RUN/server.log" && break; sleep 0.1; done
ADDR=$(grep -o ' https=127.0.0.1:[0-9]*' "$RUN/server.log" | head -1 | cut -d= -f2)
[ -n "$ADDR" ] || { echo "server did not start:" >&2; cat "$RUN/server.log" >&2; exit 1; }
SKEY=$(curl -sk "https://$ADDR/ctrl/v1/key" | python3 -c 'import json,sys; print(json.load(sys.stdin)["publicKey"])')
echo "server $ADDR key $SKEY; $HELD devices with agents"

rss() { awk '/VmRSS/ {print $2}' "/proc/$PID/status"; }
cpu() { awk '{print $14 + $15}' "/proc/$PID/stat"; }
# Minor page faults: on a virtual machine each costs microseconds, and
# unlike CPU seconds their count hardly moves with the machine's load.
faults() { awk '{print $10}' "/proc/$PID/stat"; }
wal() { stat -c %s "$RUN/data/"*-wal 2>/dev/null | awk '{s += $1} END {print s + 0}'; }
# The server's largest resident size while the command runs, in KiB.
peak_rss() {
  "$@" &
  local job=$! peak=0 now
  while kill -0 "$job" 2>/dev/null; do
    now=$(rss); [ "$now" -gt "$peak" ] && peak=$now; sleep 0.5
  done
  wait "$job"
  echo "server peak rss ${peak}KiB"
}
gen() {
  local before_cpu=$(cpu) before_faults=$(faults) secs=$SECS
  if [ "$1" = --seconds ]; then secs=$2; shift 2; fi
  /usr/bin/time -f 'loadgen cpu user=%Us sys=%Ss wall=%es max_rss=%MKiB' \
    taskset -c "$LOAD_CPUS" "$GEN" --server "$ADDR" --server-key "$SKEY" --ids "$RUN/ids" \
    --threads "$LOAD_THREADS" --sources 16 --seconds "$secs" "$@"
  echo "server cpu $(( ($(cpu) - before_cpu) )) ticks of $(getconf CLK_TCK)/s, minor faults $(( $(faults) - before_faults )); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
}

before_all=$(rss)
for r in $RUNS; do
  echo "== $r"
  case $r in
    connect)
      echo "server rss before ${before_all}KiB"
      peak_rss gen --nodes "$NODES"
      ;;
    reports)
      # The streams of an earlier run write their last-seen as they end:
      # the log is measured once those writes are over.
      w0=$(wal)
      for _ in $(seq 30); do sleep 1; [ "$(wal)" = "$w0" ] && break; w0=$(wal); done
      # Also a second before the run ends, while every stream is open: the
      # streams' ends write last-seen.
      (sleep $((SECS - 1)); wal >"$RUN/wal_open") &
      gen --nodes "$NODES" --report-ms "$REPORT_MS" --report-same 1
      echo "wal bytes before=$w0 streams_open=$(cat "$RUN/wal_open" 2>/dev/null) after=$(wal)"
      ;;
    online)
      gen --nodes "$NODES" --late "$LATE"
      ;;
    dns)
      gen --nodes "$DNS_NODES" --mode dns --inflight 2
      ;;
    dns_rate)
      gen --nodes "$DNS_NODES" --mode dns --rate "$DNS_RATE" --inflight 4
      ;;
    entry)
      # DNS_NODES channels of the organisation's entry node, one session.
      node=$(sed -n 's/^entry_node=//p' "$RUN/seed")
      [ -n "$(sed -n 's/^entry_token=//p' "$RUN/seed")" ] || { echo "no entry session seeded"; continue; }
      # The node's line of the ids file: its map request repeats its row.
      line=$(awk -F'\t' -v id="$node" '$1 == id {print; exit}' "$RUN/ids")
      [ -n "$line" ] || line=$node
      for _ in $(seq "$DNS_NODES"); do printf '%s\n' "$line"; done >"$RUN/entry_ids"
      gen --nodes "$DNS_NODES" --ids "$RUN/entry_ids" --mode entry-check --inflight 2 \
        --entry-domain "$(sed -n 's/^entry_domain=//p' "$RUN/seed")" --entry-token "$(sed -n 's/^entry_token=//p' "$RUN/seed")"
      ;;
    rules | rules_all)
      subject=team:$(sed -n 's/^rule_big_team=//p' "$RUN/seed") changes=$CHANGES_ALL
      if [ "$r" = rules_all ]; then
        echo "the team's members hold $(sed -n 's/^rule_big_team_devices=//p' "$RUN/seed") of the devices"
      else
        subject=team:$(sed -n 's/^rule_team=//p' "$RUN/seed") changes=$CHANGES
        echo "the team's members hold $(sed -n 's/^rule_team_devices=//p' "$RUN/seed") of the devices"
      fi
      # Each change's line carries the server's resident memory once
      # the last node has its delta.
      gen --seconds 600 --nodes "$NODES" --mode rules --changes "$changes" \
        --api-token "$(sed -n 's/^api_token=//p' "$RUN/seed")" --api-host "${URL#https://}" \
        --rule-subject "$subject" --rule-resource "$(sed -n 's/^rule_resource=//p' "$RUN/seed")" |
        while IFS= read -r line; do
          case $line in change=*) echo "$line server_rss=$(rss)KiB" ;; *) echo "$line" ;; esac
        done
      ;;
  esac
  echo "server rss after $r $(rss)KiB"
done
