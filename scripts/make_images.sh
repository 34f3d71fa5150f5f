#!/usr/bin/env bash
# Draws the Launcher's pictures into resources/ (device and effect pictures, system pictures,
# update-button frames, server status, play buttons, icons). Run after changing the catalogue
# or the drawing; the results are committed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${KOLVRANE_BUILD_DIR:-$root/build}"
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j1 --target kolvrane-artgen
QT_QPA_PLATFORM=offscreen "$build/bin/kolvrane-artgen" "$root/resources"
