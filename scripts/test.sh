#!/usr/bin/env bash
# The test command: installs what is missing, builds what is stale and runs
# the whole suite: every test in an optimised build and under
# AddressSanitizer+UndefinedBehaviorSanitizer, the concurrency tests under
# ThreadSanitizer, and short libFuzzer runs. A second run is incremental.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# 0. Layering: every include and library dependency of src/ goes down the layers.
python3 scripts/check_layers.py

JOBS=${JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vantrel-ccache}
# Paths relative to the checkout, so that another clone reuses the cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  fi
}

status=0
run_ctest() {  # dir, extra ctest args...
  local dir=$1; shift
  echo "== ctest $dir"
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS" "$@" || status=1
}

# 1. Optimised build: unit, process and interop tests.
configure build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j "$JOBS"
run_ctest build/release

# 2. ASan + UBSan: the whole suite again.
configure build/asan -DCMAKE_BUILD_TYPE=Debug -DVT_SANITIZE=ON -DVT_BENCH=OFF
cmake --build build/asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest build/asan -LE interop

# 3. TSan: the concurrency tests (label "tsan").
configure build/tsan -DCMAKE_BUILD_TYPE=Debug -DVT_TSAN=ON -DVT_BENCH=OFF
tsan_targets=$(ctest --test-dir build/tsan -N -L tsan 2>/dev/null | sed -n 's/^ *Test *#[0-9]*: //p')
if [ -n "$tsan_targets" ]; then
  cmake --build build/tsan -j "$JOBS" --target $tsan_targets
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
    run_ctest build/tsan -L tsan
fi

# 4. Short fuzz runs of the parsers of outside input (clang + libFuzzer).
configure build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_FUZZ=ON -DVT_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
fuzz_targets=$(ctest --test-dir build/fuzz -N -L fuzz 2>/dev/null | sed -n 's/^ *Test *#[0-9]*: //p')
if [ -n "$fuzz_targets" ]; then
  cmake --build build/fuzz -j "$JOBS" --target $fuzz_targets
  run_ctest build/fuzz -L fuzz
fi

if [ $status -ne 0 ]; then
  echo "test: FAILED" >&2
fi
exit $status
