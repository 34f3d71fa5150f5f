#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test through CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh"
build="${KOLVRANE_BUILD_DIR:-$root/build}"
export QT_QPA_PLATFORM=offscreen
cd "$build"
ctest --output-on-failure -j "${KOLVRANE_JOBS:-2}" --timeout 300 "$@"
# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer, and the fuzz targets.
if [ "${KOLVRANE_SANITIZED_SUITE:-1}" = 1 ]; then
    "$root/scripts/sanitized_suite.sh"
fi
