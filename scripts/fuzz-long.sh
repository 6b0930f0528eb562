#!/usr/bin/env bash
# Long fuzz runs: every libFuzzer target for minutes, not the seconds of the
# test command. Usage: scripts/fuzz-long.sh [minutes per target] [target...]
# (default 5 minutes, every target). New inputs go to build/fuzz/long/<name>,
# a crash or leak to build/fuzz/long/<name>/findings; add each finding to
# fuzz/corpus/<name> once it is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

MINUTES=${1:-5}
shift || true
JOBS=${JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vantrel-ccache}
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}

# The fuzz preset (CMakePresets.json) builds into build/fuzz.
cmake --preset fuzz >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(ctest --test-dir build/fuzz -N -L fuzz | sed -n 's/^ *Test *#[0-9]*: //p')
fi
cmake --build build/fuzz -j "$JOBS" --target "${targets[@]}"

status=0
for t in "${targets[@]}"; do
  bin=$(find build/fuzz/fuzz -maxdepth 1 -type f -name "$t" | head -1)
  seeds=fuzz/corpus/${t%_fuzz}
  work=build/fuzz/long/$t
  mkdir -p "$work/corpus" "$work/findings"
  echo "== $t: $MINUTES min"
  if ! "$bin" -max_total_time=$((MINUTES * 60)) -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$work/findings/" "$work/corpus" "$seeds" >"$work/log" 2>&1; then
    echo "$t: FINDING, see $work/log and $work/findings" >&2
    status=1
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$work/log" || true
done
exit $status
