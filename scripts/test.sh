#!/usr/bin/env bash
# The test command: installs what is missing, checks the formatting, builds
# what is stale and runs the whole suite: every test in an optimised build and
# under AddressSanitizer+UndefinedBehaviorSanitizer, the concurrency tests
# under ThreadSanitizer, and short libFuzzer runs. A second run is incremental.
#
# Every build flavour is a CMake preset (CMakePresets.json: configure, build
# and test presets of the same name, build directory build/<name>); this
# script only runs them in order, so a flag changed there always takes effect.
#
#   VT_SKIP_FORMAT_CHECK=1   skip the formatting check (local use only)
#   JOBS=<n>                 parallel build and test jobs (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# 0. Formatting: seconds, so a slip fails before the long builds.
if [ "${VT_SKIP_FORMAT_CHECK:-}" != 1 ]; then
  bash scripts/check-format.sh
fi
# 0. Layering: every include and library dependency of src/ goes down the layers.
python3 scripts/check_layers.py

JOBS=${JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vantrel-ccache}
# Paths relative to the checkout, so that another clone reuses the cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}

# Configures build/<preset> from its preset. A build directory that cannot
# take the preset (configured by hand with another generator or compiler)
# loses its cache and is configured afresh; its objects stay in ccache.
configure() {  # preset
  local preset=$1 dir=build/$1
  if ! cmake --preset "$preset" >/dev/null 2>"$dir.configure.err"; then
    if [ -f "$dir/CMakeCache.txt" ]; then
      echo "== $dir: configuring afresh from the $preset preset" >&2
      rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
      cmake --preset "$preset" >/dev/null
    else
      cat "$dir.configure.err" >&2
      exit 1
    fi
  fi
  rm -f "$dir.configure.err"
}

status=0
flavour() {  # preset: configure, build, test
  local preset=$1
  echo "== $preset"
  configure "$preset"
  cmake --build --preset "$preset" -j "$JOBS"
  ctest --preset "$preset" -j "$JOBS" || status=1
}

mkdir -p build
# 0. Lock discipline: the files using the annotated mutexes pass clang's
#    thread-safety analysis (syntax only, on the release compile commands).
configure release
#    The protocol's generated headers first: files that use the mutexes may
#    include them.
cmake --build build/release -j "$JOBS" --target vt_pluginv2_proto
python3 scripts/check_thread_safety.py build/release
# 1. Optimised build: unit, process and interop tests.
flavour release
# 2. ASan + UBSan: the whole suite again but the interop tests.
flavour asan
# 3. TSan: the concurrency tests and the process tests serving gRPC calls.
flavour tsan
# 4. Short fuzz runs of the parsers of outside input (clang + libFuzzer).
flavour fuzz

if [ $status -ne 0 ]; then
  echo "test: FAILED" >&2
fi
exit $status
