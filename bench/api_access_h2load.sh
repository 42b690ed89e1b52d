#!/usr/bin/env bash
# An app's icon end to end: GET /api/v1/org/resources/{id}/icon of a 4 KiB
# PNG (a personal access token as bearer, resolved and checked by the
# pipeline, the image read from the database) over HTTP/2 with keep-alive
# (h2load), the server on one processor (KM_BENCH_SERVER_CPUS, default 0)
# and the load on the others. Prints requests a second (the per-core
# figure) and the server's CPU seconds per 1000 requests. Loopback only.
#
#   bench/api_access_h2load.sh [BUILD_DIR]   (a release build; default build/release)
#
# KM_BENCH_REQUESTS (default 200000) sets the requests.
set -euo pipefail

N=${KM_BENCH_REQUESTS:-200000}
# shellcheck source=bench/api_h2load_lib.sh
. "$(dirname "$0")/api_h2load_lib.sh"
api_bench_start "${1:-build/release}" km-api-access-seed https://access.bench.test
TOKEN=$(seed alpha_token)

api() { curl -sk --http2 -H "Authorization: Bearer $TOKEN" "$@"; }
APP=$(api -H 'Content-Type: application/json' -X POST "https://$ADDR/api/v1/org/resources" \
  --data "{\"name\":\"pictured\",\"description\":\"\",\"hostDeviceId\":\"$(seed alpha_device)\",\"ports\":[{\"protocol\":\"tcp\",\"portFrom\":443,\"portTo\":443,\"mode\":\"https\",\"name\":\"web\"}]}" |
  sed -n 's/.*"icon":"[^"]*","id":"\([0-9a-f-]\{36\}\)".*/\1/p')
[ -n "$APP" ] || { echo "no app made" >&2; exit 1; }
{ printf '\211PNG\r\n\032\n'; head -c 4088 /dev/zero; } >"$RUN/icon.png"
api -o "$RUN/put" -w '%{http_code}' -X PUT -H 'Content-Type: image/png' --data-binary "@$RUN/icon.png" \
  "https://$ADDR/api/v1/org/resources/$APP/icon" | grep -q 200 || { echo "icon not stored: $(cat "$RUN/put")" >&2; exit 1; }

api_bench_measure icon "https://$ADDR/api/v1/org/resources/$APP/icon" -H "Authorization: Bearer $TOKEN"
