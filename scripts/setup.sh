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
  # the shared store of several plugin processes, for its tests and the main job
  redis-server
  # real network peers of the HTTP client: SOCKS5 server, TLS terminator, HTTP
  # proxy; openssl makes the tests' certificates
  dante-server stunnel4 tinyproxy openssl
  # the npm peers come over HTTPS
  ca-certificates
  # the Debian package (CPack's DEB generator and plugin_install): `file` and
  # dpkg-shlibdeps find the executable's runtime libraries
  file dpkg-dev
  # the layering check of the test command
  python3
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

# Debian's nodejs comes without npm, which is a package of its own; a nodejs
# build that ships npm (NodeSource's) cannot take Debian's npm beside it.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

SUDO=()
if [ "$(id -u)" != 0 ]; then SUDO=(sudo); fi

if [ ${#missing[@]} -gt 0 ]; then
  if [ ${#SUDO[@]} -gt 0 ] && ! command -v sudo >/dev/null 2>&1; then
    echo "setup: missing Debian packages: ${missing[*]}" >&2
    echo "setup: run this script as root once, or install sudo, to install them" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}" >&2
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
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
