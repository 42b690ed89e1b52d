#!/usr/bin/env bash
# How soon an access rule's deletion and creation reach the traffic, end to
# end: node A sends a UDP datagram every millisecond to an echo service on
# node B's LAN, allowed by one rule; the rule is deleted through the REST
# API and created again, ROUNDS times each. For a deletion, the time from
# its 204 to the first datagram lost at the receiver (the last one that
# arrived, plus the 1 ms period); for a creation, from its 201 to the
# first datagram that arrives again. Prints each time and, for each kind,
# min, p50, p99 and max in milliseconds (nearest rank; p99 of 20 is the
# largest). A negative time is a change that took effect before the API
# answered. Runs in the end-to-end test's lab (bench/e2e_lab.sh).
#
#   bench/e2e_rules.sh [BUILD_DIR] [ROUNDS]   (a release build; default build/rel, 20 rounds)
#
# KM_BENCH_HOLD (default 0.3) is the seconds the flow is left stopped, and
# then flowing, before the next change; the processors and the lock are
# those of bench/e2e_lab.sh.
set -euo pipefail
. "$(dirname "$0")/e2e_lab.sh"

BUILD=${1:-build/rel}
ROUNDS=${2:-20}
[ -n "${KM_E2E_LAB_ENV:-}" ] || e2e_lab_enter "$BUILD" taskset flock curl iperf3 ssh openssl node -- "$BUILD" "$ROUNDS"

HOLD=${KM_BENCH_HOLD:-0.3}
RESULTS=$RUN/results

# The echo service prints "stop T" once 100 ms pass without a datagram (T:
# the last one's arrival) and "resume T" at the first one after a pause.
e2e_bg echo "$E2E_NS_LAN" "$APP_CPUS" /usr/bin/python3 "$E2E_TOOLS" udp-echo "$E2E_ECHO_PORT"
e2e_wait "the echo service to listen" 10 grep -q listening "$RUN/echo.log"
e2e_bg flow "$E2E_NS_A" "$LOAD_CPUS" /usr/bin/python3 "$E2E_TOOLS" udp-flow "$E2E_ECHO_IP" "$E2E_ECHO_PORT"
e2e_wait "A's flow to reach the echo service" 30 grep -q '^resume ' "$RUN/echo.log"

events() { grep -cE '^(stop|resume) ' "$RUN/echo.log" || true; }
# The kind and time of event number $1 (counted from 1).
event() { grep -E '^(stop|resume) ' "$RUN/echo.log" | sed -n "${1}p"; }
# Waits (at most 10 s) for an event after the first $1 of kind $2; prints
# its time.
await_event() {
  local seen=$1 kind=$2 end=$((SECONDS + 10)) line
  while ((SECONDS < end)); do
    if (($(events) > seen)); then
      line=$(event $((seen + 1)))
      [ "${line%% *}" = "$kind" ] || { echo "the flow's next event was \"$line\", not $kind" >&2; return 1; }
      echo "${line#* }"
      return 0
    fi
    sleep 0.02
  done
  echo "waited 10 s in vain for the flow to $kind" >&2
  return 1
}

e2e_measure_begin
rule=$E2E_ECHO_RULE
for round in $(seq "$ROUNDS"); do
  sleep "$HOLD"
  seen=$(events)
  asked=$EPOCHREALTIME
  e2e_api DELETE "/org/access-rules/$rule"
  answered=$api_answered
  delete_ms=$(awk -v a="$asked" -v b="$answered" 'BEGIN {printf "%.0f", (b - a) * 1000}')
  [ "$api_status" = 204 ] || { echo "DeleteAccessRule answered $api_status: $api_body" >&2; exit 1; }
  last=$(await_event "$seen" stop)
  # Still stopped after the hold: nothing reopened the flow.
  sleep "$HOLD"
  (($(events) == seen + 1)) || { echo "the flow came back without its rule: $(event $((seen + 2)))" >&2; exit 1; }
  revoke=$(awk -v l="$last" -v a="$answered" 'BEGIN {printf "%.1f", (l + 0.001 - a) * 1000}')

  seen=$(events)
  asked=$EPOCHREALTIME
  e2e_grant "$E2E_ECHO_ID"
  answered=$api_answered
  create_ms=$(awk -v a="$asked" -v b="$answered" 'BEGIN {printf "%.0f", (b - a) * 1000}')
  rule=$rule_id
  first=$(await_event "$seen" resume)
  grant=$(awk -v f="$first" -v a="$answered" 'BEGIN {printf "%.1f", (f - a) * 1000}')
  echo "revoke $revoke" >>"$RESULTS"
  echo "grant $grant" >>"$RESULTS"
  echo "round $round: first datagram lost ${revoke} ms after the 204, first one through again ${grant} ms after" \
    "the 201 (the calls took $delete_ms and $create_ms ms to answer, with their client's start)"
done
e2e_measure_end

echo "$ROUNDS deletions and creations of the rule of a 1 kHz UDP flow from A to B's LAN (milliseconds after the answer):"
printf '%-10s %8s %8s %8s %8s %6s\n' change min p50 p99 max count
for kind in revoke grant; do
  read -r min p50 p99 max count < <(awk -v k="$kind" '$1 == k {print $2}' "$RESULTS" | e2e_stats)
  printf '%-10s %8s %8s %8s %8s %6s\n' "$kind" "$min" "$p50" "$p99" "$max" "$count"
  echo "figure e2e_rules_${kind}_p50_ms=$p50 e2e_rules_${kind}_p99_ms=$p99"
done
echo "aim: p99 at most 300 ms for each"
e2e_done
