#!/usr/bin/env bash
# kolvrane-cli against the demo of the run command: the same settings (the simulators on
# 127.0.0.1) and the same data folder (.demo/data) as the demo's window. Start scripts/run.sh
# first; then, in another terminal:  scripts/cli.sh devices  |  scripts/cli.sh offers --json
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${KOLVRANE_BUILD_DIR:-$root/build}"
demo="$root/.demo"
if [ ! -s "$demo/settings.json" ]; then
    echo "No demo is running: start scripts/run.sh first (it writes $demo/settings.json)" >&2
    exit 5
fi
export KOLVRANE_DATA_DIR="$demo/data"
export SETTINGSKIT_MODULE="$demo/settings.json"
cd "$demo"
exec "$build/bin/kolvrane-cli" "$@"
