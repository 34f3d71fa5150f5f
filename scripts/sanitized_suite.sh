#!/usr/bin/env bash
# sanitized_suite.sh [CTEST ARGS...]: the suite built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer (build-fuzz/, which also holds the fuzz targets), run with leak
# detection on, plus every fuzz target over its corpus and 15 seconds of new input.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${KOLVRANE_FUZZ_BUILD_DIR:-$root/build-fuzz}"
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
        -DKOLVRANE_FUZZ=ON -DKOLVRANE_BENCH=OFF
fi
cmake --build "$build" -j "${KOLVRANE_JOBS:-2}"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$build"
# The journeys in a real X server run once, against the normal build: their waits are paced for it.
ctest --output-on-failure -j "${KOLVRANE_JOBS:-2}" --timeout 600 -LE journey "$@"
