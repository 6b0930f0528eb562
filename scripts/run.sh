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
# The release preset (CMakePresets.json) builds into build/release. A build
# directory that cannot take the preset is configured afresh.
cmake --preset release >/dev/null 2>&1 || { rm -rf build/release/CMakeCache.txt build/release/CMakeFiles; cmake --preset release >/dev/null; }
cmake --build --preset release -j "$JOBS"

plugin=build/release/src/main/vantrel-redshift-datasource
hostsim=build/release/tools/hostsim/vt-hostsim

# With arguments: one host-simulator command against the plugin, e.g.
#   ./scripts/run.sh query --query '{"rawSql":"select 1"}'
if [ $# -gt 0 ]; then
  exec "$hostsim" --plugin "$plugin" "$@"
fi

# The local default: the Data API emulator on PostgreSQL plays Redshift
# (endpoint and keys are printed; it keeps running for further calls), and
# the host simulator starts the plugin as the dashboards host does.
bash scripts/emulator.sh start
echo "== health check"
"$hostsim" --plugin "$plugin" health
echo "== query"
"$hostsim" --plugin "$plugin" query --ref A
echo "== metrics"
"$hostsim" --plugin "$plugin" --quiet metrics | grep -E '^(grpc_server_started_total|process_resident_memory_bytes)' || true
echo "The emulator keeps running; stop it with: scripts/emulator.sh stop"
