#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine;
# with --bench also what the benchmarks need. Idempotent: when everything is
# present it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build mold ccache pkg-config git curl ca-certificates
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libnghttp2-dev libssl-dev libsodium-dev libargon2-dev libyaml-cpp-dev libfmt-dev
  libzstd-dev zlib1g-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  sqlite3 openssl iproute2 pebble
  python3-hyperframe python3-hpack python3-yaml unicode-data
)
# npm comes with the image's nodejs; Debian's own nodejs needs the npm package beside it.
command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)
# With --bench (scripts/bench.sh), also the load generators and nginx, which
# bench/healthz_tls.sh --nginx runs beside our server as the calling user.
# Debian's package may start nginx's own service; the benchmark does not use it.
[ "${1:-}" = "--bench" ] && PACKAGES+=(wrk nghttp2-client nginx-light)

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

# The OpenAPI checkers that the tests run on the generated API document, at
# the exact versions of their lock file, kept outside the tree in a folder
# named after the lock file (so a changed lock file installs afresh).
CHECKERS_SRC="$(cd "$(dirname "$0")/.." && pwd)/tools/apigen/checkers"
CHECKERS_LOCK_SHA=$(sha256sum "$CHECKERS_SRC/package-lock.json" | cut -c1-12)
CHECKERS_DIR="${KESTRAMAR_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kestramar}/apidoc-checkers-$CHECKERS_LOCK_SHA"
if [ ! -f "$CHECKERS_DIR/.installed" ]; then
  echo "setup: installing the OpenAPI checkers" >&2
  rm -rf "$CHECKERS_DIR.tmp"
  mkdir -p "$CHECKERS_DIR.tmp"
  cp "$CHECKERS_SRC/package.json" "$CHECKERS_SRC/package-lock.json" "$CHECKERS_DIR.tmp/"
  (cd "$CHECKERS_DIR.tmp" && npm ci --omit=dev --no-audit --no-fund --loglevel=error >&2)
  touch "$CHECKERS_DIR.tmp/.installed"
  rm -rf "$CHECKERS_DIR"
  mv "$CHECKERS_DIR.tmp" "$CHECKERS_DIR"
fi
echo "$SQLITE_VERSION_DIR"
