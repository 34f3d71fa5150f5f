#!/usr/bin/env bash
# The run command: installs what is missing, builds, starts the online-service simulator on
# 127.0.0.1 with the demo catalogue and the device-manager-server simulator with the sample
# devices (announced on the loopback interface only), and starts the Launcher against them in its
# own data folder (.demo/), with every address on loopback.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh"
build="${KOLVRANE_BUILD_DIR:-$root/build}"
demo="$root/.demo"
mkdir -p "$demo/data" "$demo/vornsim" "$demo/devsim"
rm -f "$demo/vornsim.json"

"$build/bin/kolvrane-vornsim" --catalog "$root/tools/vornsim/demo" --port 0 --stats-port 0 \
    --state-dir "$demo/vornsim" --info-file "$demo/vornsim.json" --quiet &
vornsim=$!
KOLVRANE_DATA_DIR="$demo/devsim" "$build/bin/kolvrane-devsim" --config "$root/tools/devsim/devices.json" \
    --log "$demo/devsim.txt" > "$demo/devsim.out" &
devsim=$!
trap 'kill $vornsim $devsim 2>/dev/null || true; wait $vornsim $devsim 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
    [ -s "$demo/vornsim.json" ] && break
    kill -0 $vornsim 2>/dev/null || { echo "kolvrane-vornsim did not start" >&2; exit 1; }
    sleep 0.1
done
field() { sed -n "s/.*\"$1\": *\"\{0,1\}\([^\",]*\)\"\{0,1\},\{0,1\}$/\1/p" "$demo/vornsim.json"; }
url=$(field url)
port=$(field port)
ca=$(field ca_file)
stats=$(field stats_url)

cat > "$demo/settings.json" <<JSON
{
    "NET_INTERFACES": ["lo"],
    "VORN_UM_SERVER": "$url",
    "VORN_DFM_SERVER": "$url",
    "VORN_CA_FILE": "$ca",
    "DOWNLOAD_CA_FILE": "$ca",
    "CP_SERVER": "$url",
    "FWU_SERVER": "$url/fw/",
    "DOWNLOAD_STATISTICS_SERVER": "${stats:-http://127.0.0.1:9/s}",
    "INTERNET_CHECK_HOST": "127.0.0.1",
    "INTERNET_CHECK_PORT": $port,
    "INTERNET_CHECK_TIMEOUT": 3
}
JSON
export KOLVRANE_DATA_DIR="$demo/data"
export SETTINGSKIT_MODULE="$demo/settings.json"
echo "Online-service simulator: $url (CA $ca)"
echo "Device-manager-server simulator: tools/devsim/devices.json (log: $demo/devsim.txt)"
echo "Data folder: $KOLVRANE_DATA_DIR (log: $KOLVRANE_DATA_DIR/logs/kolvranelauncher.txt)"
echo "Command-line tool against this demo, in another terminal: scripts/cli.sh devices"
cd "$demo"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    xvfb-run -a "$build/bin/kolvrane-launcher" "$@"
else
    "$build/bin/kolvrane-launcher" "$@"
fi
