#!/usr/bin/env bash
# Configures (once) and builds everything in ./build with Ninja and ccache, two jobs at a time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${KOLVRANE_BUILD_DIR:-$root/build}"
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" -j "${KOLVRANE_JOBS:-2}"
