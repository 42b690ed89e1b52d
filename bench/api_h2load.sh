#!/usr/bin/env bash
# The REST API end to end: an authenticated GET
# /api/v1/org/audit-events?limit=20 (a personal access token as bearer,
# resolved, checked and validated by the pipeline, one page read from the
# database), GET /api/v1/me with the web session of an owner signed in by
# password, and the public sign-in pages, beside GET /healthz of the same
# server, all over HTTP/2 with
# keep-alive (h2load). The server runs on the processors of
# KM_BENCH_SERVER_CPUS (default 0), the load on the others; each figure is
# requests a second with the server's CPU seconds per 1000 requests.
# Loopback only.
#
#   bench/api_h2load.sh [BUILD_DIR]     (a release build; default build/release)
#
# KM_BENCH_REQUESTS (default 100000) sets the requests per case;
# KM_BENCH_SYSCALLS=1 and KM_BENCH_CALLGRIND=1 (with a few thousand
# requests) add figures the machine's load does not move (api_h2load_lib.sh).
set -euo pipefail

N=${KM_BENCH_REQUESTS:-100000}
PASSWORD="bench owner password"
# shellcheck source=bench/api_h2load_lib.sh
. "$(dirname "$0")/api_h2load_lib.sh"
KM_SEED_OWNER_PASSWORD=$PASSWORD api_bench_start "${1:-build/release}" km-api-seed https://api.bench.test 300
TOKEN=$(seed alpha_token)
# A web session of alpha's owner, signed in by password.
curl -sk --max-time 20 -c "$RUN/jar" -H 'X-Kestramar-CSRF: 1' -H 'Content-Type: application/json' \
  --data "{\"email\":\"alpha@example.test\",\"password\":\"$PASSWORD\",\"slug\":\"alpha\"}" \
  "https://$ADDR/api/v1/public/login/password" >/dev/null
SESSION=$(awk '$6 == "__Host-kestramar_session" {print $7}' "$RUN/jar")
[ -n "$SESSION" ] || { echo "the owner's sign-in failed" >&2; exit 1; }

api_bench_measure healthz "https://$ADDR/healthz"
api_bench_measure audit "https://$ADDR/api/v1/org/audit-events?limit=20" -H "Authorization: Bearer $TOKEN"
# The caller's description with a web session (the session, the
# organisation, the user with its passkey count and teams).
api_bench_measure me "https://$ADDR/api/v1/me" -H "Cookie: __Host-kestramar_session=$SESSION"
# The sign-in pages before anyone is signed in.
api_bench_measure meta "https://$ADDR/api/v1/public/meta"
api_bench_measure puborg "https://$ADDR/api/v1/public/orgs/alpha"
api_bench_measure options "https://$ADDR/api/v1/public/login/options"
