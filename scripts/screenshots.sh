#!/usr/bin/env bash
# Pictures of the living demo: runs the journeys (tests/journey) in a private X server with a window
# manager, as the run command starts the demo, at scale 1 and at scale 2 (QT_SCALE_FACTOR=2), and
# gathers their screenshots into build/screenshots/live/ and build/screenshots/live@2/. With
# --readme it also refreshes the README's pictures in docs/pictures/ from them.
# The offscreen renderer still draws, into build/screenshots/, the windows no journey opens (the
# settings console's pages, the flash tool, the elevation question, the history page).
# Needs root for the journeys' private namespaces (as the test command in CI).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${KOLVRANE_BUILD_DIR:-$root/build}"
readme=0
[ "${1:-}" = --readme ] && readme=1
"$root/scripts/deps.sh"
"$root/scripts/build.sh"
journeys=(start login_logout update_and_panel plugin failure manager_server online_service shortcuts keyboard)
for scale in 1 2; do
    out="$build/screenshots/live"
    [ "$scale" = 1 ] || out="$out@$scale"
    rm -rf "$out"
    mkdir -p "$out"
    for j in "${journeys[@]}"; do
        art="$build/journey/$j"
        [ "$scale" = 1 ] || art="$art@$scale"
        bash "$root/tests/journey/run_journey.sh" "$build" "$j" "$scale"
        for f in "$art"/*.png; do
            # What the screen shows, cut to the windows.
            /usr/bin/convert "$f" -fuzz 1% -trim +repage "$out/${j}_$(basename "$f")"
        done
    done
done

# The windows no journey opens.
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
QT_QPA_PLATFORM=offscreen KOLVRANE_DATA_DIR="$data" XDG_RUNTIME_DIR="$data" \
    "$build/bin/kolvrane-screenshots" "$build/screenshots"

# pick FOLDER JOURNEY STEP: the journey's screenshot of that step.
pick() { ls "$1/$2"_[0-9][0-9]_"$3".png | head -1; }
if [ "$readme" = 1 ]; then
    mkdir -p "$root/docs/pictures"
    cp "$(pick "$build/screenshots/live" update_and_panel before_update)" "$root/docs/pictures/devices.png"
    cp "$(pick "$build/screenshots/live" update_and_panel update_success)" "$root/docs/pictures/update_success.png"
fi
echo "Pictures: $build/screenshots/live/, $build/screenshots/live@2/ and $build/screenshots/"
