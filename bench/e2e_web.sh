#!/usr/bin/env bash
# Web requests over the whole path, end to end, from node A, beside the same
# requests straight to the app through the mesh in the same run, in
# alternating rounds:
#   entry    https://app.e2e.test/ through the server's HTTPS port, the
#            built-in gateway's entry stack and node B to the app on B's
#            LAN, with a signed-in session (its cookie, cached by the entry
#            proxy after the first request)
#   lan      the same app straight through the mesh: http://LAN:8080/
#   lan-tls  the same app over TLS on its second port: https://LAN:5201/
#   sidecar  https://side.e2e.internal/ (a name in the organisation's zone,
#            found through A's DNS stub) through B's sidecar to an app on B
#            that speaks TLS, identity headers on
#   b-tls    that app straight through the mesh: https://B:8443/
# and for each:
#   h1   HTTP/1.1 requests a second with keep-alive (wrk -t2 -c64)
#   conns  the connections the app accepted for every thousand of those
#        requests (its nginx status page): what a proxy's pool reuses
#   h2   HTTP/2 requests a second (h2load -c64 -m16 -t2; not for lan, which
#        has no TLS)
#   p50  the latency of one connection's requests in microseconds (wrk -c1),
#   p99  and its 99th percentile
# The apps are nginx (one process each) answering "ok" from their
# configuration, with the run's certificate for app.e2e.test where they
# speak TLS. The added p50 of a path is its median p50 minus that of the
# direct request it is set beside (entry: lan, sidecar: b-tls). Runs in the
# end-to-end test's lab (bench/e2e_lab.sh).
#
#   bench/e2e_web.sh [BUILD_DIR]     (a release build; default build/rel)
#
# KM_BENCH_ROUNDS (default 3), KM_BENCH_SECONDS (default 5 per case),
# KM_BENCH_CONNECTIONS (default 64: wrk's and h2load's connections for the
# rates), KM_BENCH_PERF (a folder: one more h1 case of each path under
# perf record, with its report); the processors and the lock are those of
# bench/e2e_lab.sh.
set -euo pipefail
. "$(dirname "$0")/nginx_conf.sh"
. "$(dirname "$0")/e2e_lab.sh"

BUILD=${1:-build/rel}
[ -n "${KM_E2E_LAB_ENV:-}" ] || e2e_lab_enter "$BUILD" taskset flock curl wrk h2load nginx -- "$BUILD"

ROUNDS=${KM_BENCH_ROUNDS:-3}
SECS=${KM_BENCH_SECONDS:-5}
CONNS=${KM_BENCH_CONNECTIONS:-64}
SIDE_HOST=side.e2e.internal
SIDE_PORT=8443
TLS_PORT=5201  # the LAN resource's second port, granted like its first
RESULTS=$RUN/results

# e2e_nginx NAME NS SERVER_BLOCK: an nginx of one process answering "ok".
e2e_nginx() {
  local dir=$RUN/$1
  mkdir -p "$dir"
  nginx_conf "$dir" "1" "  keepalive_requests 1000000;
  ssl_certificate $E2E_PKI/$E2E_APP_HOST.crt;
  ssl_certificate_key $E2E_PKI/$E2E_APP_HOST.key;
  server {
    $3
    location / { return 200 \"ok\\n\"; }
    location = /.accepted { stub_status; allow 127.0.0.1; allow $E2E_LAN_IP; deny all; }
  }" $'master_process off;\n'
  e2e_bg "nginx-$1" "$2" "$APP_CPUS" nginx -c "$dir/nginx.conf" -p "$dir" -e "$dir/error.log"
}
in_a() { ip netns exec "$E2E_NS_A" "$@"; }
# The connections the app behind a path has accepted so far (its own
# status page, asked from its namespace).
accepted() {
  case $1 in
    sidecar | b-tls) ip netns exec "$E2E_NS_B" curl -sk "https://127.0.0.1:$SIDE_PORT/.accepted" ;;
    *) ip netns exec "$E2E_NS_LAN" curl -s "http://$E2E_LAN_IP:$E2E_LAN_PORT/.accepted" ;;
  esac | awk 'NR == 3 {print $1}'
}
answers_ok() { [ "$(in_a curl -sS --max-time 3 "$@")" = ok ]; }

e2e_nginx lan "$E2E_NS_LAN" "listen $E2E_LAN_IP:$E2E_LAN_PORT; listen $E2E_LAN_IP:$TLS_PORT ssl http2;"
e2e_nginx b "$E2E_NS_B" "listen $SIDE_PORT ssl http2; listen [::]:$SIDE_PORT ssl http2;"
e2e_wait "the LAN app to answer" 10 sh -c "[ \"\$(ip netns exec $E2E_NS_LAN curl -s http://$E2E_LAN_IP:$E2E_LAN_PORT/)\" = ok ]"
e2e_wait "the app on B to answer" 10 sh -c "[ \"\$(ip netns exec $E2E_NS_B curl -sk https://127.0.0.1:$SIDE_PORT/)\" = ok ]"

# The app on B under a name in the organisation's zone, behind B's sidecar.
e2e_must 201 POST /org/resources "{\"name\":\"side-app\",\"description\":\"an app on B behind its sidecar\",\
\"kind\":\"app\",\"hostDeviceId\":\"$E2E_B_ID\",\"ports\":[{\"name\":\"web\",\"protocol\":\"tcp\",\
\"portFrom\":$SIDE_PORT,\"portTo\":$SIDE_PORT,\"mode\":\"https\"}]}"
side_id=$(e2e_field id)
side_port_id=$(e2e_field ports.0.id)
e2e_must 201 POST /org/domains "{\"fqdn\":\"$SIDE_HOST\",\"kind\":\"internal\",\"injectHeaders\":true,\
\"internalOnly\":false,\"publicPaths\":[],\"resourceId\":\"$side_id\",\"resourcePortId\":\"$side_port_id\"}"
e2e_grant "$side_id"
e2e_must 200 GET /org/ca
e2e_field certPem >"$RUN/org-ca.pem"

LAN_URL=http://$E2E_LAN_IP:$E2E_LAN_PORT/
LAN_TLS_URL=https://$E2E_LAN_IP:$TLS_PORT/
B_URL=https://$E2E_B_IP:$SIDE_PORT/
SIDE_URL=https://$SIDE_HOST/
ENTRY_URL=https://$E2E_APP_HOST/
e2e_wait "A to reach the LAN app through the mesh" 30 answers_ok "$LAN_URL"
e2e_wait "A to reach the LAN app over TLS through the mesh" 30 answers_ok -k "$LAN_TLS_URL"
e2e_wait "A to reach the app on B through the mesh" 30 answers_ok -k "$B_URL"
e2e_wait "A to reach the app on B through its sidecar" 60 answers_ok --cacert "$RUN/org-ca.pem" "$SIDE_URL"

# The owner signs in to the published app as a browser would: the app sends
# the browser to the server's sign-in page, the password is posted from that
# page's origin, and the server's hand-over brings it back with the entry
# session's cookie.
jar=$RUN/cookies
: >"$jar"
sign_in() {
  local page slug back
  page=$(in_a curl -sSk -L -b "$jar" -c "$jar" -o /dev/null -w '%{url_effective}' --max-time 10 "$ENTRY_URL")
  read -r slug back < <(/usr/bin/python3 -c '
import sys, urllib.parse
u = urllib.parse.urlsplit(sys.argv[1])
print(u.path.split("/")[2], urllib.parse.parse_qs(u.query)["returnTo"][0])' "$page") || return 1
  in_a curl -sSk -b "$jar" -c "$jar" -o /dev/null --fail --max-time 10 -H 'X-Kestramar-CSRF: 1' \
    -H "Origin: https://$E2E_PUBLIC_HOST" -H 'Content-Type: application/json' \
    --data-binary "{\"email\":\"$E2E_OWNER_EMAIL\",\"password\":\"$E2E_PASSWORD\",\"slug\":\"$slug\",\"returnTo\":\"$back\"}" \
    "https://$E2E_PUBLIC_HOST/api/v1/public/login/password" || return 1
  [ "$(in_a curl -sSk -L -b "$jar" -c "$jar" --max-time 10 "https://$E2E_PUBLIC_HOST$back")" = ok ]
}
e2e_wait "the owner's sign-in through the entry proxy to reach the LAN app" 60 sign_in
cookie=$(awk '{sub(/^#HttpOnly_/, "", $1)} $1 == "'"$E2E_APP_HOST"'" && NF == 7 {printf "%s%s=%s", sep, $6, $7; sep = "; "}' "$jar")
[ -n "$cookie" ] || { echo "no cookie for $E2E_APP_HOST after the sign-in" >&2; exit 1; }
entry_ok() { answers_ok -k -H "Cookie: $cookie" "$ENTRY_URL"; }
entry_ok || { echo "the entry session's cookie does not reach the app" >&2; exit 1; }
echo "signed in: every path answers \"ok\""

# The arguments of each path's requests.
args() {
  case $1 in
    entry) printf '%s\n' -H "Cookie: $cookie" "$ENTRY_URL" ;;
    lan) printf '%s\n' "$LAN_URL" ;;
    lan-tls) printf '%s\n' "$LAN_TLS_URL" ;;
    sidecar) printf '%s\n' "$SIDE_URL" ;;
    b-tls) printf '%s\n' "$B_URL" ;;
  esac
}
load() { in_a taskset -c "$LOAD_CPUS" "$@"; }

# wrk's latency line $2 ("50%", "99%") of the output $1, in microseconds.
micros() {
  awk -v p="$2" '$1 == p {
    v = $2; n = v + 0
    if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1000; else if (v ~ /s$/) print n * 1000000; else print n
  }' <<<"$1"
}
# Counts what wrk took for an answer without it being one: errors and
# statuses other than 2xx and 3xx (wrk counts a 3xx as an answer, so the
# entry's cookie is checked after each of its cases).
wrk_faults() {
  awk '/Non-2xx or 3xx responses/ {n += $NF} /Socket errors/ {gsub(/,/, ""); n += $4 + $6 + $8 + $10} END {print n + 0}' <<<"$1"
}

# Keeps one figure of a case, and shows the output (when given) of a run
# that had faults or answered nothing.
keep() {
  local c=$1 path=$2 value=$3 faults=$4 out=$5
  echo "$c $path ${value:-0} $faults" >>"$RESULTS"
  [ -n "$out" ] || return 0
  if ((faults)) || [ -z "$value" ] || [ "$value" = 0 ] || [ "$value" = 0.00 ]; then
    printf '%s on %s: %s faults, figure "%s"; its output:\n%s\n' "$c" "$path" "$faults" "$value" "$out" >&2
  fi
}

measure() {
  local path=$1 out a before
  mapfile -t a < <(args "$path")
  before=$(accepted "$path")
  out=$(load wrk -t2 -c"$CONNS" -d"${SECS}s" "${a[@]}")
  keep h1 "$path" "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" "$(wrk_faults "$out")" "$out"
  # Connections the app accepted for every thousand requests of the case.
  keep conns "$path" "$(awk -v b="$before" -v a="$(accepted "$path")" '/ requests in / {printf "%.1f", (a - b) * 1000 / $1}' <<<"$out")" 0 ""
  if [ "$path" != lan ]; then
    out=$(load h2load -D "$SECS" --warm-up-time=1 -c "$CONNS" -m 16 -t 2 "${a[@]}" 2>&1)
    grep -q 'Application protocol: h2' <<<"$out" || echo "h2load on $path did not speak HTTP/2: $(grep -m1 -i protocol <<<"$out")" >&2
    keep h2 "$path" "$(awk '/^finished/ {print $4}' <<<"$out")" \
      "$(awk '/^requests:/ {print $2 - $8}' <<<"$out")" "$out"
  fi
  out=$(load wrk -t1 -c1 -d"${SECS}s" --latency "${a[@]}")
  keep p50 "$path" "$(micros "$out" 50%)" "$(wrk_faults "$out")" "$out"
  keep p99 "$path" "$(micros "$out" 99%)" "$(wrk_faults "$out")" ""
  if [ "$path" = entry ] && ! entry_ok; then
    echo "the entry session no longer reaches the app after the run" >&2
    exit 1
  fi
}

PATHS=(entry lan lan-tls sidecar b-tls)
e2e_measure_begin
# A warm-up of every path (connections, the sidecar's assertion cache).
for path in "${PATHS[@]}"; do
  mapfile -t a < <(args "$path")
  load wrk -t1 -c4 -d1s "${a[@]}" >/dev/null
done
echo "$ROUNDS rounds of ${SECS} s per case"
for round in $(seq "$ROUNDS"); do
  ((round % 2)) && order=("${PATHS[@]}") || order=(b-tls sidecar lan-tls lan entry)
  for path in "${order[@]}"; do measure "$path"; done
  echo "round $round done"
done
# Where the processor time goes: one more h1 case of each path under perf,
# recording the process it passes through (the server for entry, B for the
# others).
if [ -n "${KM_BENCH_PERF:-}" ]; then
  mkdir -p "$KM_BENCH_PERF"
  for path in entry sidecar b-tls lan; do
    [ "$path" = entry ] && who=$E2E_SERVER_PID || who=$E2E_B_PID
    mapfile -t a < <(args "$path")
    perf record -q -g -e cpu-clock -p "$who" -o "$KM_BENCH_PERF/$path.data" -- sleep "$SECS" 2>/dev/null &
    perf_pid=$!
    load wrk -t2 -c"$CONNS" -d"${SECS}s" "${a[@]}" | awk -v p="$path" '/Requests\/sec/ {print "under perf, " p ": " $2 " requests a second"}'
    wait "$perf_pid" || true
    perf report -q --stdio --no-children -i "$KM_BENCH_PERF/$path.data" --sort dso,symbol 2>/dev/null |
      grep -v '^$' | head -60 >"$KM_BENCH_PERF/$path.txt" || true
  done
fi
e2e_measure_end

printf '%-5s' case
for path in "${PATHS[@]}"; do printf ' %-24s' "$path"; done
printf '\n'
for c in h1 conns h2 p50 p99; do
  printf '%-5s' "$c"
  for path in "${PATHS[@]}"; do
    read -r min med max faults < <(awk -v c="$c" -v p="$path" '$1 == c && $2 == p {print $3, $4}' "$RESULTS" |
      sort -g | awk '{v[NR] = $1; f += $2} END {
        if (!NR) { print "- - - 0"; exit }
        printf "%s %s %s %d\n", v[1], NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[NR], f }')
    cell="$min/$med/$max"
    ((faults)) && cell="$cell !$faults"
    printf ' %-24s' "$cell"
  done
  printf '\n'
done
echo "(min/median/max over the rounds; h1 and h2 in requests a second, conns the connections the app accepted"
echo " for every thousand h1 requests (64 are the load's own where the path has no proxy), p50 and p99 in microseconds;"
echo " \"!N\": N requests failed or answered other than 2xx or 3xx)"
median() { awk -v c="$1" -v p="$2" '$1 == c && $2 == p {print $3}' "$RESULTS" | sort -g |
  awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
for pair in entry:lan sidecar:b-tls; do
  path=${pair%%:*} base=${pair#*:}
  added=$(awk -v a="$(median p50 "$path")" -v b="$(median p50 "$base")" 'BEGIN {printf "%.0f", a - b}')
  echo "figure e2e_web_${path}_added_p50_us=$added (p50 of $path over $base's; aim at most 1000)"
done
e2e_done
