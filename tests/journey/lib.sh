#!/usr/bin/env bash
# The journeys' harness: a private X display with a window manager, the demo's two simulators and
# the real Launcher, driven by X input events and checked by what is on screen. The Launcher's
# probe (KOLVRANE_UI_PROBE) says which widgets are visible where; a screenshot is kept per step.
# Every wait is bounded: on time-out the journey fails with the last screenshot and the log.
set -euo pipefail

J_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
J_BUILD=${J_BUILD:?the build folder}
J_NAME=${J_NAME:?the journey name}
J_SCALE=${J_SCALE:-1}
J_ART=${J_ART:-$J_BUILD/journey/$J_NAME}
J_WORK=$(mktemp -d /tmp/journey.XXXXXX)
J_DATA=$J_WORK/data
J_STEP=0
J_LAST_SHOT=
J_WAIT=${J_WAIT:-20}
# ImageMagick's own, whatever else PATH holds.
J_CONVERT=/usr/bin/convert
[ -x "$J_CONVERT" ] || J_CONVERT=convert
J_PIDS=()

rm -rf "$J_ART"
mkdir -p "$J_ART"

j_log() { echo "[$J_NAME $(date +%T)] $*" >&2; }

j_fail() {
    j_shot "failed" || true
    cp "$J_WORK/ui.txt" "$J_ART/ui_at_failure.txt" 2>/dev/null || true
    cp "$J_DATA/logs/kolvranelauncher.txt" "$J_ART/kolvranelauncher.txt" 2>/dev/null || true
    j_log "FAILED: $*"
    j_log "last screenshot: ${J_LAST_SHOT:-none}; the Launcher's log: $J_ART/kolvranelauncher.txt"
    exit 1
}

j_cleanup() {
    local rc=$?
    cp "$J_DATA/logs/kolvranelauncher.txt" "$J_ART/kolvranelauncher.txt" 2>/dev/null || true
    cp "$J_WORK"/*.log "$J_ART/" 2>/dev/null || true
    for ((i = ${#J_PIDS[@]} - 1; i >= 0; i--)); do kill "${J_PIDS[i]}" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$J_WORK"
    exit $rc
}
trap j_cleanup EXIT

# j_wait SECONDS DESCRIPTION COMMAND...: retries COMMAND every 0.1 s until it succeeds.
j_wait() {
    local seconds=$1 what=$2
    shift 2
    local deadline=$((SECONDS + seconds))
    until "$@" > /dev/null 2>&1; do
        ((SECONDS < deadline)) || j_fail "timed out after ${seconds}s waiting for: $what"
        sleep 0.1
    done
}

# j_wait_briefly COMMAND...: whether COMMAND succeeds within 2 s (for what may rightly not happen).
j_wait_briefly() {
    local deadline=$((SECONDS + 2))
    until "$@" > /dev/null 2>&1; do
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}

# j_until DESCRIPTION COMMAND...: j_wait with the journey's usual bound.
j_until() {
    local what=$1
    shift
    j_wait "$J_WAIT" "$what" "$@"
}

# What the display shows, read from the X server's own framebuffer file: a capture of the root
# window through the protocol leaves out windows whose visual differs from the root's (every
# translucent window and every window on a GL visual), as the X protocol allows.
j_screen() { "$J_CONVERT" "xwd:$J_WORK/fb/Xvfb_screen0" "$@"; }

j_shot() {
    J_STEP=$((J_STEP + 1))
    local file
    file=$(printf '%s/%02d_%s.png' "$J_ART" "$J_STEP" "$1")
    j_screen "$file"
    J_LAST_SHOT=$file
    j_log "screenshot $file"
}

# The probe's lines: path, class, x,y,w,h, enabled, focus, checked, shown, text, tooltip.
j_ui() { cat "$J_WORK/ui.txt" 2>/dev/null; }

# j_line PATH_REGEX [TEXT_REGEX]: the first shown widget whose path and text match.
j_line() {
    j_ui | awk -F'\t' -v p="$1" -v t="${2:-}" '$1 ~ p && $7 == "1" && (t == "" || $8 ~ t) { print; exit }' | grep .
}
j_has() { j_line "$@" > /dev/null; }
j_gone() { ! j_has "$@"; }
j_field() { j_line "$1" "${3:-}" | cut -f"$2"; }
j_text() { j_field "$1" 8 "${2:-}"; }
j_checked() { [ "$(j_field "$1" 6 "${2:-}")" = 1 ]; }
j_has_tip() { j_line "$1" | cut -f9 | grep -E -q -- "$2"; }
j_gone_any() { ! j_any "$@" > /dev/null; }
j_disabled() { [ "$(j_any "$1" "${2:-}" | cut -f4)" = 0 ]; }
j_enabled() { [ "$(j_field "$1" 4 "${2:-}")" = 1 ]; }
j_focused() { j_ui | awk -F'\t' -v p="$1" '$1 ~ p && $5 == "1" { found = 1 } END { exit !found }'; }

# j_any PATH_REGEX [TEXT_REGEX]: the first visible widget that matches, shown or scrolled away.
j_any() {
    j_ui | awk -F'\t' -v p="$1" -v t="${2:-}" '$1 ~ p && (t == "" || $8 ~ t) { print; exit }' | grep .
}

# j_in_view PATH_REGEX [TEXT_REGEX]: the widget's middle lies inside its scroll area's viewport.
j_in_view() {
    local line path viewport
    line=$(j_any "$@") || return 1
    path=$(cut -f1 <<< "$line")
    viewport=$(j_ui | awk -F'\t' -v p="$path" '$1 ~ /qt_scrollarea_viewport$/ && index(p, $1 "/") == 1 { print $3 }' | tail -1)
    [ -n "$viewport" ] || return 0
    local x y w h vx vy vw vh
    IFS=, read -r x y w h <<< "$(cut -f3 <<< "$line")"
    IFS=, read -r vx vy vw vh <<< "$viewport"
    local cy=$((y + h / 2))
    ((cy > vy && cy < vy + vh))
}

# j_reveal PATH_REGEX [TEXT_REGEX]: turns the wheel over the widget's scroll area until it is in view.
j_reveal() {
    j_until "a widget $1 ${2:-}" j_any "$@"
    local turns line path viewport vx vy vw vh
    for turns in $(seq 1 60); do
        j_in_view "$@" && return 0
        line=$(j_any "$@")
        path=$(cut -f1 <<< "$line")
        viewport=$(j_ui | awk -F'\t' -v p="$path" '$1 ~ /qt_scrollarea_viewport$/ && index(p, $1 "/") == 1' | tail -1)
        local y py
        py=$(cut -f3 <<< "$viewport" | cut -d, -f2)
        y=$(cut -f3 <<< "$line" | cut -d, -f2)
        IFS=, read -r vx vy vw vh <<< "$(j_place "$viewport")"
        xdotool mousemove $((vx + vw / 2)) $((vy + vh / 2))
        if ((y > py)); then xdotool click 5; else xdotool click 4; fi
        sleep 0.2 # the probe writes a few times a second
    done
    j_fail "$1 ${2:-} not scrolled into view"
}

# j_place LINE: the widget's "x,y,w,h" on the screen, from its window's place as the X server has it
# (the program is not always told where the window manager put a window) and its place inside.
j_place() {
    local id inside gx gy w h X Y
    id=$(cut -f10 <<< "$1")
    inside=$(cut -f11 <<< "$1")
    IFS=, read -r gx gy w h <<< "$(cut -f3 <<< "$1")"
    if [ -n "$id" ] && [ "$id" != 0 ] && eval "$(xdotool getwindowgeometry --shell "$id" 2> /dev/null)"; then
        echo "$((X + ${inside%,*})),$((Y + ${inside#*,})),$w,$h"
    else
        echo "$gx,$gy,$w,$h"
    fi
}

# j_click PATH_REGEX [TEXT_REGEX]: a left click in the middle of the widget, once it stays put (a
# window the window manager is still placing moves under the pointer).
j_click() {
    local line geometry="" before x y w h tries
    j_reveal "$@"
    j_until "a shown widget $1 ${2:-}" j_has "$@"
    for tries in $(seq 1 20); do
        before=$geometry
        line=$(j_line "$@") || j_fail "$1 ${2:-} went away"
        geometry=$(j_place "$line")
        IFS=, read -r x y w h <<< "$geometry"
        # At a person's pace: a press that comes with the pointer's arrival is not taken as a click.
        xdotool mousemove $((x + w / 2)) $((y + h / 2))
        sleep 0.2
        [ "$geometry" = "$before" ] && break
    done
    xdotool mousedown 1
    sleep 0.1
    xdotool mouseup 1
    j_log "clicked $(cut -f1 <<< "$line") at $((x + w / 2)),$((y + h / 2))"
}

# j_click_closes WINDOW_REGEX BUTTON_REGEX: clicks the button until its window has gone (a console
# that is still being written to may take the first click before its last line).
j_click_closes() {
    local tries
    for tries in 1 2 3 4 5; do
        j_click "$2"
        local deadline=$((SECONDS + 3))
        while ((SECONDS < deadline)); do
            j_gone "$1" && return 0
            sleep 0.1
        done
    done
    j_fail "$1 did not close on $2"
}

j_key() { xdotool key --clearmodifiers "$@"; }
j_type() { xdotool type --delay 20 -- "$1"; }

# j_on_screen TITLE: the window named TITLE lies wholly on the screen and what the screen shows
# there is what the window drew (not covered, not left out by the display server).
j_on_screen() {
    local id x y w h
    id=$(xdotool search --onlyvisible --name "^$1\$" | head -1)
    [ -n "$id" ] || return 1
    eval "$(xdotool getwindowgeometry --shell "$id")"
    x=$X y=$Y w=$WIDTH h=$HEIGHT
    ((x >= 0 && y >= 0 && x + w <= J_SCREEN_W && y + h <= J_SCREEN_H)) || return 1
    xwd -id "$id" -silent | "$J_CONVERT" xwd:- -alpha off "$J_WORK/window.png" 2> /dev/null
    j_screen -crop "${w}x${h}+${x}+${y}" +repage -alpha off "$J_WORK/crop.png" 2> /dev/null
    local differ
    differ=$(compare -metric AE -fuzz 8% "$J_WORK/window.png" "$J_WORK/crop.png" null: 2>&1 || true)
    differ=${differ%% *}
    # Up to 2 % may differ: a blinking cursor, a tooltip, the spinner.
    [ "${differ%.*}" -le $((w * h / 50)) ]
}

j_start_x() {
    J_SCREEN_W=$((1366 * J_SCALE))
    J_SCREEN_H=$((960 * J_SCALE))
    mkdir -p "$J_WORK/fb"
    Xvfb :7 -screen 0 "${J_SCREEN_W}x${J_SCREEN_H}x24" -fbdir "$J_WORK/fb" -nolisten tcp > "$J_WORK/xvfb.log" 2>&1 &
    J_PIDS+=($!)
    export DISPLAY=:7
    j_wait 10 "the X server" xdpyinfo
    openbox > "$J_WORK/openbox.log" 2>&1 &
    J_PIDS+=($!)
    j_wait 10 "the window manager" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window'
}

j_start_vornsim() {
    local port_args=(--port 0 --stats-port 0) ca_args=()
    if [ -s "$J_WORK/vornsim.json" ]; then # again, where it was, with the same authority
        port_args=(--port "$J_PORT" --stats-port 0)
        ca_args=(--ca-cert "$J_WORK/vornsim/certificates/ca.pem" --ca-key "$J_WORK/vornsim/certificates/ca-key.pem")
    fi
    rm -f "$J_WORK/vornsim.json"
    "$J_BUILD/bin/kolvrane-vornsim" --catalog "$J_ROOT/tools/vornsim/demo" "${port_args[@]}" "${ca_args[@]}" \
        --state-dir "$J_WORK/vornsim" --info-file "$J_WORK/vornsim.json" --quiet >> "$J_WORK/vornsim.log" 2>&1 &
    J_VORNSIM=$!
    J_PIDS+=($J_VORNSIM)
    j_wait 20 "the online-service simulator" test -s "$J_WORK/vornsim.json"
}

j_stop_vornsim() {
    kill "$J_VORNSIM"
    wait "$J_VORNSIM" 2> /dev/null || true
}

j_start_devsim() {
    KOLVRANE_DATA_DIR="$J_WORK/devsim" "$J_BUILD/bin/kolvrane-devsim" --config "$J_ROOT/tools/devsim/devices.json" \
        --log "$J_WORK/devsim.txt" >> "$J_WORK/devsim.log" 2>&1 &
    J_DEVSIM=$!
    J_PIDS+=($J_DEVSIM)
}

j_kill_devsim() {
    kill -9 "$J_DEVSIM"
    wait "$J_DEVSIM" 2> /dev/null || true
}

j_field_of_info() { sed -n "s/.*\"$1\": *\"\{0,1\}\([^\",]*\)\"\{0,1\},\{0,1\}$/\1/p" "$J_WORK/vornsim.json"; }

j_start_launcher() {
    local url ca stats
    url=$(j_field_of_info url)
    J_PORT=$(j_field_of_info port)
    ca=$(j_field_of_info ca_file)
    stats=$(j_field_of_info stats_url)
    cat > "$J_WORK/settings.json" << JSON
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
    "INTERNET_CHECK_PORT": $J_PORT,
    "INTERNET_CHECK_TIMEOUT": 3
}
JSON
    J_DATA=$J_WORK/data
    rm -f "$J_WORK/ui.txt"
    mkdir -p "$J_DATA" "$J_WORK/home" "$J_WORK/run"
    chmod 700 "$J_WORK/run"
    local scale=()
    [ "$J_SCALE" = 1 ] || scale=(QT_SCALE_FACTOR="$J_SCALE")
    (cd "$J_WORK" && exec env "${scale[@]}" QT_QPA_PLATFORM=xcb KOLVRANE_DATA_DIR="$J_DATA" \
        SETTINGSKIT_MODULE="$J_WORK/settings.json" KOLVRANE_UI_PROBE="$J_WORK/ui.txt" HOME="$J_WORK/home" \
        XDG_RUNTIME_DIR="$J_WORK/run" "$J_BUILD/bin/kolvrane-launcher" > "$J_WORK/launcher.log" 2>&1) &
    J_LAUNCHER=$!
    J_PIDS+=($J_LAUNCHER)
}

j_stop_launcher() {
    kill "$J_LAUNCHER"
    wait "$J_LAUNCHER" 2> /dev/null || true
    rm -f "$J_WORK/ui.txt"
}

# The whole demo, as the run command starts it, with the main window shown.
j_start_demo() {
    j_start_x
    j_start_vornsim
    j_start_devsim
    j_start_launcher
    j_until "the main window" j_has '^main_dialog$'
}

# The demo with the log-in dialog closed and the boot-mode device's automatic repair done and its
# console closed. (The repair's console belongs to the main window: while the log-in dialog is
# open it takes no clicks, so the log-in goes first.)
j_start_demo_settled() {
    j_start_demo
    j_until "the log-in dialog" j_has '^login_dialog$'
    j_click '^login_dialog/header/close_btn$'
    j_until "the log-in dialog closed" j_gone '^login_dialog$'
    j_wait 60 "the boot-mode device's repair" j_has '^update_console/.*/row$' 'All components installed successfully'
    j_shot repair_done
    j_click_closes '^update_console$' '^update_console/footer/ok_btn$'
}

# Rows of the demo's devices, by serial number.
J_KESTRA=2100000000015
J_PELLIN=4100000000017
J_OSTRA=4200000000023
J_SUNDRA=1600000000017
