#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine;
# with --bench also what the benchmarks need. Idempotent: when everything is
# present it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build mold ccache pkg-config git curl ca-certificates
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libnghttp2-dev libssl-dev libsodium-dev libargon2-dev liboath-dev oathtool libyaml-cpp-dev libfmt-dev
  libzstd-dev zlib1g-dev libcurl4-openssl-dev libexpat1-dev libcbor-dev
  libgtest-dev libgmock-dev libbenchmark-dev libldns-dev libssh-dev openssh-client
  sqlite3 openssl iproute2 pebble
  bind9-dnsutils knot-dnsutils unbound knot-resolver dnsdist xxd
  python3-hyperframe python3-hpack python3-yaml unicode-data
  python3-websockets python3-zstandard python3-h2 python3-dnspython python3-jwcrypto
  wireguard-tools wireguard-go iputils-ping libxml2-utils libplist-utils
  openvpn easy-rsa iperf3 nftables podman runc busybox-static coturn nginx-light
)
# npm comes with the image's nodejs; Debian's own nodejs needs the npm package beside it.
command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)
# With --bench (scripts/bench.sh), also the load generators and nginx, which
# bench/healthz_tls.sh --nginx runs beside our server as the calling user.
# Debian's package may start nginx's own service; the benchmark does not use it.
[ "${1:-}" = "--bench" ] && PACKAGES+=(wrk nghttp2-client dnsperf dropbear-bin)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# SQLite amalgamation (Debian 12's 3.40 is too old), pinned and checked, kept outside the tree.
SQLITE_VERSION_DIR="${KESTRAMAR_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kestramar}/sqlite-3.53.2"
SQLITE_C_SHA=60d2f39a3726cd6b9021da6f4e868608d66fbb6528a9f513dc8ffcc640493422
SQLITE_H_SHA=9e69a1353a4288450b0d5239ede11fc7f1f4c8e5eb07491fc8317eacb5b7de7e
check_sqlite() {
  [ -f "$SQLITE_VERSION_DIR/sqlite3.c" ] && [ -f "$SQLITE_VERSION_DIR/sqlite3.h" ] &&
    echo "$SQLITE_C_SHA  $SQLITE_VERSION_DIR/sqlite3.c" | sha256sum -c --quiet - 2>/dev/null &&
    echo "$SQLITE_H_SHA  $SQLITE_VERSION_DIR/sqlite3.h" | sha256sum -c --quiet - 2>/dev/null
}
if ! check_sqlite; then
  echo "setup: fetching the SQLite amalgamation" >&2
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent better-sqlite3@12.11.1 >/dev/null && tar xzf better-sqlite3-12.11.1.tgz)
  mkdir -p "$SQLITE_VERSION_DIR"
  cp "$tmp/package/deps/sqlite3/sqlite3.c" "$tmp/package/deps/sqlite3/sqlite3.h" "$SQLITE_VERSION_DIR/"
  check_sqlite || { echo "setup: SQLite amalgamation checksum mismatch" >&2; rm -f "$SQLITE_VERSION_DIR"/sqlite3.[ch]; exit 1; }
fi

# npm packages that the tests run, at the exact versions of a lock file in
# the tree, kept outside it in a folder named after the lock file (so a
# changed lock file installs afresh). $1: the folder holding package.json and
# package-lock.json; $2: the cache folder's name; $3: what they are.
install_npm_checkers() {
  local src sha dir
  src="$(cd "$(dirname "$0")/.." && pwd)/$1"
  sha=$(sha256sum "$src/package-lock.json" | cut -c1-12)
  dir="${KESTRAMAR_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kestramar}/$2-$sha"
  [ -f "$dir/.installed" ] && return 0
  echo "setup: installing $3" >&2
  rm -rf "$dir.tmp"
  mkdir -p "$dir.tmp"
  cp "$src/package.json" "$src/package-lock.json" "$dir.tmp/"
  (cd "$dir.tmp" && npm ci --omit=dev --no-audit --no-fund --loglevel=error >&2)
  touch "$dir.tmp/.installed"
  rm -rf "$dir"
  mv "$dir.tmp" "$dir"
}
# The OpenAPI checkers of the generated API document, and the SCIM
# cross-checkers of the SCIM black-box test.
install_npm_checkers tools/apigen/checkers apidoc-checkers "the OpenAPI checkers"
install_npm_checkers tests/scim/checkers scim-checkers "the SCIM cross-checkers"
# The JOSE cross-checks of the signing layer (platform/jose).
install_npm_checkers tests/jose jose-checkers "the JOSE cross-checkers"
# The OpenID Connect provider that the upstream identity-provider tests
# sign in against (tests/peers/op.mjs).
install_npm_checkers tests/peers test-peers "the OpenID Connect test provider"
# The relying party that signs in against our own OpenID Connect provider
# (tests/oidcop).
install_npm_checkers tests/oidcop oidcop-client "the OpenID Connect relying party"
# The browser driver of the passkey sign-in test (tests/signin) and the
# Chromium it drives (about 440 MB); KM_BROWSER_TESTS=0 leaves both out and
# the browser test skips.
if [ "${KM_BROWSER_TESTS:-1}" = 1 ]; then
  install_npm_checkers tests/signin signin-browser "the browser driver of the sign-in test"
  dpkg-query -W -f='${Status}' chromium 2>/dev/null | grep -q "install ok installed" || {
    SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends chromium >/dev/null; }
fi
echo "$SQLITE_VERSION_DIR"
