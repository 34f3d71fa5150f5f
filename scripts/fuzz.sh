#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds the fuzz targets with clang (build-fuzz/) and runs each for SECONDS
# (default 60) over its committed corpus. New inputs stay in build-fuzz/fuzz/found/; a finding
# stops with its input in found/<name>-crashes/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build="${KOLVRANE_FUZZ_BUILD_DIR:-$root/build-fuzz}"
"$root/scripts/deps.sh"
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
        -DKOLVRANE_FUZZ=ON -DKOLVRANE_BENCH=OFF
fi
cmake --build "$build" -j "${KOLVRANE_JOBS:-2}" --target all
for program in "$build"/bin/fuzz_*; do
    name=$(basename "$program"); name=${name#fuzz_}
    echo "== $name ($seconds s)"
    bash "$root/scripts/fuzz_target.sh" "$program" "$root/fuzz" "$build/fuzz/found" "$name" "$seconds"
done
