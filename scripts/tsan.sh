#!/usr/bin/env bash
# tsan.sh [CTEST ARGS...]: builds the suite with ThreadSanitizer (build-tsan/) and runs the test
# programs that do without Qt's widgets. Not part of the test command: a run takes long and the
# Qt-heavy programs report races inside Qt that are not ours.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${KOLVRANE_TSAN_BUILD_DIR:-$root/build-tsan}"
"$root/scripts/deps.sh"
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLVRANE_TSAN=ON -DKOLVRANE_BENCH=OFF
fi
cmake --build "$build" -j "${KOLVRANE_JOBS:-2}"
export QT_QPA_PLATFORM=offscreen
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=0 second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp}"
cd "$build"
ctest --output-on-failure -j "${KOLVRANE_JOBS:-2}" --timeout 600 -LE '^(launcher|e2e)$' -E '^(windows_adapter|source_layers)' "$@"
