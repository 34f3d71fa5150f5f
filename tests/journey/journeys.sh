#!/usr/bin/env bash
# The journeys a new user takes through the living demo, each a function run by run_journey.sh.

J_LOGIN='^login_dialog$'

# No failure shown at start, and the log-in dialog wholly on screen and drawn there.
journey_start() {
    j_start_demo
    j_until "the log-in dialog" j_has "$J_LOGIN"
    j_until "the device rows" j_has "device_row_$J_KESTRA/"
    j_until "the log-in dialog drawn wholly on screen" j_on_screen "$(j_text "$J_LOGIN")"
    j_shot start
    j_no_failure_shown
    # The boot-mode device's repair opens its console over the log-in, drawn and taking the clicks;
    # once it is closed the log-in is in front again, whole.
    j_wait 60 "the boot-mode device's repair" j_has '^update_console/.*/row$' 'All components installed successfully'
    j_until "the repair's console drawn on screen" j_on_screen "$(j_text '^update_console$')"
    j_shot repair_over_login
    j_click_closes '^update_console$' '^update_console/footer/ok_btn$'
    j_until "the log-in dialog in front again" j_on_screen "$(j_text "$J_LOGIN")"
    j_shot login_again
}

# No window shows a failure the user did not cause.
j_no_failure_shown() {
    if j_ui | awk -F'\t' '$7 == "1"' | cut -f8 | grep -E -i "failed|error|unable"; then
        j_fail "a failure is shown"
    fi
    return 0
}

j_log_in() {
    j_click '^main_dialog/header/login_button/user_btn$'
    j_until "the log-in dialog" j_has "$J_LOGIN"
    j_click "^login_dialog/.*LineEdit$" '^Email$'
    j_type "demo@kolvrane.example"
    j_click "^login_dialog/.*LineEdit$" '^Password$'
    j_type "demo-password"
    j_shot login_filled
    j_click "^login_dialog/.*/login_btn$"
    j_until "the log-in dialog closed" j_gone "$J_LOGIN"
    j_until "the account in the header" j_has '^main_dialog/header/login_button/user_label$' 'demo@kolvrane.example'
}

# Log in with the demo account, close, reopen from the account button and log out.
journey_login_logout() {
    j_start_demo_settled
    j_log_in
    j_shot logged_in
    j_click "^main_dialog/header/login_button/user_btn$"
    j_until "the account page" j_has "^login_dialog/.*logged_in_page/" 'Logged in as: demo@kolvrane.example' 
    j_shot account
    j_click "^login_dialog/.*logged_in_page/cancel_btn$"
    j_until "the log-in page after logging out" j_has "^login_dialog/.*login_page/login_btn$"
    j_until "no account in the header" j_gone '^main_dialog/header/login_button/user_label$' 'demo@'
    j_shot logged_out
}

j_close_login() {
    j_until "the log-in dialog" j_has "$J_LOGIN"
    j_click "^login_dialog/header/close_btn$"
    j_until "the log-in dialog closed" j_gone "$J_LOGIN"
}

# A device's name, typed into its row, stays after the Launcher starts again.
journey_rename() {
    j_start_demo_settled
    local edit="^main_dialog/.*device_row_$J_KESTRA/.*name_edit$"
    j_click "$edit"
    j_key ctrl+a
    j_type "Desk Kestra"
    j_key Return
    j_until "the new name" j_has "$edit" '^Desk Kestra$'
    j_shot renamed
    j_stop_launcher
    j_start_launcher
    j_until "the main window again" j_has '^main_dialog$'
    j_until "the name after a new start" j_has "$edit" '^Desk Kestra$'
    j_shot renamed_after_restart
}

# The Kestra 16's firmware 2.4.0 -> 2.5.0 and control panel 1.1.0 to SUCCESS, then its panel.
journey_update_and_panel() {
    j_start_demo_settled
    local row="^main_dialog/.*device_row_$J_KESTRA/"
    j_until "the Kestra's offer" j_has "${row}.*updates_combo$" '1.1.0'
    j_shot before_update
    j_click "${row}.*update_button$"
    j_until "the confirmation" j_has '^dialog/.*/text$' 'You are about to update Kolvrane Kestra 16 - 1.1.0'
    j_shot confirmation
    j_click '^dialog/footer/ok_btn$' '^OK$'
    j_until "the firmware warning" j_has '^dialog/.*/text$' 'UNPLUG ALL PERIPHERALS'
    j_until "the checks before the firmware write" j_has '^dialog/.*/preflight_checks$' 'runs on mains power'
    j_until "OK enabled by the checks" j_enabled '^dialog/footer/ok_btn$' '^OK$'
    j_shot firmware_warning
    j_click '^dialog/footer/ok_btn$' '^OK$'
    local console='^update_console/.*/row$'
    j_wait 90 "the update's end" j_has "$console" 'All components installed successfully'
    j_has "$console" 'Kestra 16 Firmware: SUCCESS' || j_fail "no firmware SUCCESS"
    j_has '^update_console/.*/QLabel$' 'Kestra 16 Firmware 2.5.0' || j_fail "not firmware 2.5.0"
    j_has "$console" 'Control Panel.*: SUCCESS' || j_fail "no control panel SUCCESS"
    j_shot update_success
    j_click_closes '^update_console$' '^update_console/footer/ok_btn$'
    j_until "the bundle now current" j_has "${row}.*updates_combo$" '1.1.0.*current'
    j_shot after_update
    j_click "${row}.*device_info_btn$"
    j_until "the device's info: firmware 2.5.0, panel 1.1.0" j_has "${row}device_info_lbl$" 'FW: 2\.5\.0 CP: 1\.1\.0'
    j_shot device_info
    j_click "${row}.*launch_btn$"
    j_until "the control panel's window" xdotool search --onlyvisible --name '^Kestra 16 Control Panel$'
    j_shot control_panel
}

# The Harrow Reverb VST3 installed into the plug-in folder and uninstalled again.
journey_plugin() {
    j_start_demo_settled
    j_click '^main_dialog/header/effects_btn$'
    local row='^main_dialog/tabs/effects_tab/.*/row_sw_harrowverb/'
    j_until "the plug-in's row" j_any "${row}.*update_check$"
    j_reveal "${row}.*update_check$"
    j_shot plugins
    j_click "${row}.*update_check$"
    j_until "the plug-in ticked" j_checked "${row}.*update_check$"
    j_click '^main_dialog/footer/update_btn$'
    j_until "the confirmation" j_has '^dialog/.*/text$' 'Harrow Reverb'
    j_shot confirmation
    j_click '^dialog/footer/ok_btn$' '^OK$'
    j_until "the folder question" j_has '^KfxFolderDialog/folders_VST3$' "$J_WORK/home/.vst3"
    j_shot folders
    j_click '^KfxFolderDialog/QPushButton$' '^Done$'
    local console='^update_console/.*/row$'
    j_wait 60 "the installation's end" j_has "$console" 'All components installed successfully'
    j_has "$console" 'Harrow Reverb.*: SUCCESS' || j_fail "no plug-in SUCCESS"
    [ -e "$J_WORK/home/.vst3/Harrow Reverb.vst3" ] || j_fail "the plug-in is not in ~/.vst3"
    j_shot installed
    j_click_closes '^update_console$' '^update_console/footer/ok_btn$'
    j_until "Uninstall enabled" j_enabled "${row}.*uninstall_btn$"
    j_shot installed_row
    j_click "${row}.*uninstall_btn$"
    j_until "the uninstallation's end" j_has '^update_console/.*/row$' '^Success$'
    [ ! -e "$J_WORK/home/.vst3/Harrow Reverb.vst3" ] || j_fail "the plug-in is still in ~/.vst3"
    j_shot uninstalled
    j_click_closes '^update_console$' '^update_console/footer/ok_btn$'
    j_until "Uninstall off again" j_disabled "${row}.*uninstall_btn$"
    j_shot uninstalled_row
}


# A failure the user caused, with its cause in words: the plug-in folder is a file.
journey_failure() {
    j_start_demo_settled
    : > "$J_WORK/home/.vst3"
    j_click '^main_dialog/header/effects_btn$'
    local row='^main_dialog/tabs/effects_tab/.*/row_sw_harrowverb/'
    j_click "${row}.*update_check$"
    j_until "the plug-in ticked" j_checked "${row}.*update_check$"
    j_click '^main_dialog/footer/update_btn$'
    j_until "the confirmation" j_has '^dialog/.*/text$' 'Harrow Reverb'
    j_click '^dialog/footer/ok_btn$' '^OK$'
    j_until "the folder question" j_has '^KfxFolderDialog/folders_VST3$'
    j_click '^KfxFolderDialog/QPushButton$' '^Done$'
    local console='^update_console/.*/row$'
    j_wait 60 "the installation's end" j_has "$console" 'Some components failed'
    j_has "$console" '^Harrow Reverb: FAILED$' || j_fail "no plug-in FAILED"
    # The line under the failure gives its cause and what to do.
    local cause
    cause=$(j_ui | awk -F'\t' '$1 ~ /update_console\/.*\/row$/ { if (seen) { print $8; exit } if ($8 == "Harrow Reverb: FAILED") seen = 1 }')
    [ -n "$cause" ] || j_fail "no cause under the failure"
    j_log "the cause shown: $cause"
    echo "$cause" > "$J_ART/cause.txt"
    j_shot failure_with_cause
}

# The manager server killed: the rows go and the footer's tip says why; started again, they return.
journey_manager_server() {
    j_start_demo_settled
    j_until "the Kestra's row" j_any "device_row_$J_KESTRA/"
    j_shot with_server
    j_kill_devsim
    j_until "the rows gone" j_gone_any "device_row_"
    j_until "the footer's tip saying why" j_has_tip '^main_dialog/footer/status_icon$' 'not reachable'
    j_until "the line above the tabs saying so" j_has 'server_notice/notice_text$' 'device manager service is not running'
    j_shot server_gone
    j_start_devsim
    j_wait 30 "the rows back" j_any "device_row_$J_KESTRA/"
    j_until "the line above the tabs gone" j_gone 'server_notice/notice_text$'
    j_until "the footer's tip" j_has_tip '^main_dialog/footer/status_icon$' '^Manager server: connected$'
    j_shot server_back
}

# The online service stopped: each row and the footer say why; started again, the offers return.
journey_online_service() {
    j_start_demo_settled
    local row="^main_dialog/.*device_row_$J_KESTRA/"
    j_until "the Kestra's offer" j_has "${row}.*updates_combo$" '1.1.0'
    j_stop_vornsim
    j_key F5
    j_until "the row's tip saying why" j_has_tip "${row}.*updates_combo$" '^The online service does not answer'
    j_until "the line above the tabs saying why" j_has 'online_notice/notice_text$' '^The online service does not answer'
    j_shot service_gone
    j_start_vornsim
    # Its Retry asks again, as F5 does.
    j_click 'online_notice/notice_btn$'
    j_until "the Kestra's offer again" j_has "${row}.*updates_combo$" '1.1.0'
    j_until "the line above the tabs gone" j_gone 'online_notice/notice_text$'
    j_shot service_back
}

# The flags bar and the latest published versions open with Ctrl+Shift+F9 and Ctrl+Shift+F10.
journey_shortcuts() {
    j_start_demo_settled
    j_gone '^main_dialog/flags_bar$' || j_fail "the flags bar is shown at start"
    j_key ctrl+shift+F9
    j_until "the flags bar" j_has '^main_dialog/flags_bar/.*' '^Launcher Flags$'
    j_shot flags_bar
    j_key ctrl+shift+F9
    j_until "the flags bar hidden again" j_gone '^main_dialog/flags_bar$'
    j_key ctrl+shift+F10
    j_until "the latest published versions" j_has '^latest_versions_dlg$'
    j_shot latest_versions
    j_click_closes '^latest_versions_dlg$' '^latest_versions_dlg/header/close_btn$'
    # The keys of X's console switching: whether they reach the window depends on the keymap.
    j_key ctrl+alt+F9
    local seen="did not reach the window"
    j_wait_briefly j_has '^main_dialog/flags_bar$' && seen="reached the window"
    j_log "Ctrl+Alt+F9 $seen"
    echo "Ctrl+Alt+F9 $seen" > "$J_ART/ctrl_alt_f9.txt"
}

# j_tab_to PATH_REGEX [MAX]: presses Tab until the widget has the keyboard focus.
j_tab_to() {
    local n
    for n in $(seq 1 "${2:-80}"); do
        j_focused "$1" && return 0
        j_key Tab
        j_wait_briefly j_focus_moved || true
    done
    j_focused "$1" || j_fail "$1 not reached by Tab"
}

# Whether the probe shows a focus other than the one seen last (the probe's file is rewritten on
# each change, so a new focus shows as a new file).
j_focus_moved() {
    local now
    now=$(j_ui | awk -F'\t' '$5 == "1" { print $1 "@" $3 }' | tail -1)
    [ "$now" != "${J_LAST_FOCUS:-}" ] && J_LAST_FOCUS=$now
}

# The whole journey with the keyboard only, from the second start (the boot-mode device's repair,
# whose console would come over the log-in at the first, done): log in, every control of the main
# window in Tab order (written to focus_order.txt, with the steps against reading order to
# reading_order.txt), a tab and a device's update opened and cancelled with Space.
journey_keyboard() {
    j_start_demo_settled
    j_stop_launcher
    j_start_launcher
    j_until "the log-in dialog" j_has "$J_LOGIN"
    j_until "the e-mail field focused" j_focused '^login_dialog/.*LineEdit$'
    j_type "demo@kolvrane.example"
    j_key Tab
    j_type "demo-password"
    j_key Tab
    j_until "Login focused" j_focused '^login_dialog/.*/login_btn$'
    j_shot login_by_keyboard
    j_key space
    j_until "the account in the header" j_has '^main_dialog/header/login_button/user_label$' 'demo@kolvrane.example'
    j_shot main_by_keyboard
    # Every control in Tab order, once round.
    local first n line order=() out="$J_ART/focus_order.txt"
    : > "$out"
    j_key Tab
    j_until "a focus in the main window" j_focused '^main_dialog/'
    first=$(j_ui | awk -F'\t' '$5 == "1" { print $1 "@" $3 }' | tail -1)
    J_LAST_FOCUS=$first
    echo "$first" >> "$out"
    # Twice round: a header the log-in is still relaying out right after it may skip a button once.
    local rounds=0
    for n in $(seq 1 160); do
        j_key Tab
        j_wait_briefly j_focus_moved || j_fail "Tab moved the focus nowhere from $J_LAST_FOCUS"
        if [ "$J_LAST_FOCUS" = "$first" ]; then
            rounds=$((rounds + 1))
            [ "$rounds" = 2 ] && break
            echo "-- round 2" >> "$out"
        fi
        echo "$J_LAST_FOCUS" >> "$out"
    done
    # (The current tab's button and the footer's "update" with nothing ticked are off, so not reached.)
    for want in header/effects_btn header/system_btn header/login_button/user_btn header/admin_btn \
        header/minimize_btn header/close_btn "device_row_$J_KESTRA/panel/name_edit" \
        "device_row_$J_KESTRA/panel/launch_btn" "device_row_$J_KESTRA/panel/autorun_check" \
        "device_row_$J_KESTRA/panel/QWidget/updates_combo" "device_row_$J_KESTRA/panel/device_info_btn" \
        "device_row_$J_KESTRA/panel/update_button"; do
        grep -q -- "/$want@" "$out" || j_fail "$want is not reached by Tab (see $out)"
    done
    # Against reading order: a step that goes up or left within the same row of controls.
    sed '/^-- round 2$/,$d' "$out" | awk -F'@' '{ split($2, g, ","); if (NR > 1 && (g[2] + 10 < py || (g[2] < py + 10 && g[2] + 10 > py && g[1] < px))) print "against reading order: " prev " -> " $0; prev = $0; px = g[1]; py = g[2] }' > "$J_ART/reading_order.txt"
    j_log "$(sed '/^-- round 2$/,$d' "$out" | wc -l) controls in Tab order, $(wc -l < "$J_ART/reading_order.txt") steps against reading order"
    # Space uses a control: the Plug-ins tab, then a device's Update (its confirmation cancelled).
    j_tab_to '^main_dialog/header/effects_btn$'
    j_key space
    j_until "the plug-ins tab" j_has '^main_dialog/tabs/effects_tab$'
    j_tab_to '^main_dialog/header/devices_btn$'
    j_key space
    j_until "the devices tab" j_has '^main_dialog/tabs/devices_tab$'
    j_tab_to "device_row_$J_KESTRA/panel/update_button$"
    j_shot update_focused
    j_key space
    j_until "the confirmation" j_has '^dialog/.*/text$' 'You are about to update Kolvrane Kestra 16'
    j_tab_to '^dialog/footer/cancel_btn$' 10
    j_shot confirmation_by_keyboard
    j_key space
    j_until "the confirmation closed" j_gone '^dialog$'
}
