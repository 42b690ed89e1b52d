#!/usr/bin/env bash
# The device operations end to end: GET /api/v1/org/devices/{id} with an
# administrator's personal access token (resolved, checked and validated by
# the pipeline, the device read with its addresses and owner), beside GET
# /healthz of the same server, over HTTP/2 with keep-alive (h2load). The
# device is the member's agent, approved through the API first. The server
# runs on the processors of KM_BENCH_SERVER_CPUS (default 0), the load on
# the others; each figure is requests a second with the server's CPU seconds
# per 1000 requests. Loopback only.
#
#   bench/api_mesh_h2load.sh [BUILD_DIR]     (a release build; default build/release)
#
# KM_BENCH_REQUESTS (default 100000) sets the requests per case.
set -euo pipefail

N=${KM_BENCH_REQUESTS:-100000}
# shellcheck source=bench/api_h2load_lib.sh
. "$(dirname "$0")/api_h2load_lib.sh"
api_bench_start "${1:-build/release}" km-api-mesh-seed https://api.bench.test
ADMIN=$(seed admin_token)
DEVICE=$(curl -sk --max-time 20 -X POST -H 'X-Kestramar-CSRF: 1' -H "Authorization: Bearer $(seed user_token)" \
  "https://$ADDR/api/v1/me/device-registrations/$(seed user_code)/approve" |
  python3 -c 'import json, sys; print(json.load(sys.stdin).get("id", ""))')
[ -n "$DEVICE" ] || { echo "approving the seeded registration failed" >&2; exit 1; }

api_bench_measure healthz "https://$ADDR/healthz"
api_bench_measure device "https://$ADDR/api/v1/org/devices/$DEVICE" -H "Authorization: Bearer $ADMIN"
