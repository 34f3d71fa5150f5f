#!/usr/bin/env bash
# Renders the Launcher's windows offscreen into build/screenshots/*.png. Nothing is sent over
# any network: the news text is fixed and every service stays unused.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${KOLVRANE_BUILD_DIR:-$root/build}"
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
if command -v kslot > /dev/null; then
    kslot cmake --build "$build" -j1 --target kolvrane-screenshots
else
    cmake --build "$build" -j1 --target kolvrane-screenshots
fi
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
mkdir -p "$build/screenshots"
QT_QPA_PLATFORM=offscreen KOLVRANE_DATA_DIR="$data" XDG_RUNTIME_DIR="$data" \
    "$build/bin/kolvrane-screenshots" "$build/screenshots"
