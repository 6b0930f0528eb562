#!/usr/bin/env bash
# The main job: builds the plugin and serves real queries on the local
# default, with no cloud account: the local Data API emulator on PostgreSQL
# plays Redshift, the host simulator plays the dashboards host.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

JOBS=${JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vantrel-ccache}
# Paths relative to the checkout, so that another clone reuses the cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
if [ ! -f build/release/build.ninja ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build/release -j "$JOBS"

plugin=build/release/src/main/vantrel-redshift-datasource
hostsim=build/release/tools/hostsim/vt-hostsim
if [ -x "$plugin" ] && [ -x "$hostsim" ]; then
  exec "$hostsim" --plugin "$plugin" "$@"
elif [ -x "$plugin" ]; then
  exec "$plugin" --buildinfo
else
  echo "run: the plugin executable is not built yet" >&2
  exit 1
fi
