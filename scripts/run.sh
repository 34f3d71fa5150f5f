#!/usr/bin/env bash
# The run command: installs what is missing, builds, and starts the Launcher against local
# services in its own data folder (.demo/), with every address on loopback.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh"
build="${KOLVRANE_BUILD_DIR:-$root/build}"
demo="$root/.demo"
mkdir -p "$demo/data"
cat > "$demo/settings.json" <<JSON
{
    "NET_INTERFACES": ["lo"],
    "VORN_UM_SERVER": "https://127.0.0.1:8443",
    "VORN_DFM_SERVER": "https://127.0.0.1:8443",
    "INTERNET_CHECK_HOST": "127.0.0.1",
    "INTERNET_CHECK_PORT": 8443,
    "INTERNET_CHECK_TIMEOUT": 3,
    "DOWNLOAD_STATISTICS_SERVER": "http://127.0.0.1:9/s"
}
JSON
export KOLVRANE_DATA_DIR="$demo/data"
export SETTINGSKIT_MODULE="$demo/settings.json"
echo "Data folder: $KOLVRANE_DATA_DIR (log: $KOLVRANE_DATA_DIR/logs/kolvranelauncher.txt)"
cd "$demo"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    exec xvfb-run -a "$build/bin/kolvrane-launcher" "$@"
fi
exec "$build/bin/kolvrane-launcher" "$@"
