#!/usr/bin/env bash
# Installs everything the project needs on a Debian 12 machine: the Debian
# packages (only the missing ones) and the npm test peers from the lock file.
# Idempotent and quick when nothing is missing. Run as root (or with sudo).
set -euo pipefail
cd "$(dirname "$0")/.."

# One list for the whole project; add packages here and nowhere else.
PACKAGES=(
  # toolchain and build
  build-essential g++ cmake ninja-build ccache pkg-config git
  clang libclang-rt-14-dev
  clang-format
  # libraries
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libsimdjson-dev libfmt-dev libre2-dev libssl-dev
  libflatbuffers-dev flatbuffers-compiler libpugixml-dev
  libcurl4-openssl-dev libcpp-httplib-dev libpq-dev libgoogle-perftools-dev
  libhiredis-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # real peers: PostgreSQL server, Node.js for the npm peers
  postgresql nodejs
  redis-server
  # real network peers of the HTTP client: SOCKS5 server, TLS terminator, HTTP proxy
  dante-server stunnel4 tinyproxy
  # the layering check of the test command
  python3
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm is part of Debian's nodejs split packages; the NodeSource build ships it.
if ! command -v npm >/dev/null 2>&1; then
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq npm >/dev/null
fi

# npm peers for the interop tests, pinned by the committed lock file.
if [ -f tests/interop/package-lock.json ]; then
  stamp=tests/interop/node_modules/.lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s tests/interop/package-lock.json "$stamp"; then
    echo "setup: installing npm peers" >&2
    (cd tests/interop && npm ci --no-audit --no-fund --loglevel=error)
    cp tests/interop/package-lock.json "$stamp"
  fi
fi
