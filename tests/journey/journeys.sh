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
    j_has "$console" 'Control Panel.*: SUCCESS' || j_fail "no control panel SUCCESS"
    j_shot update_success
    j_ui > "$J_ART/explore_ui.txt"
    j_click_closes '^update_console$' '^update_console/footer/ok_btn$'
    j_until "the new firmware in the device's info" j_has "${row}.*updates_combo$" '1.1.0.*current'
    j_shot after_update
    j_click "${row}.*launch_btn$"
    j_until "the control panel's window" xdotool search --onlyvisible --name '^Kestra 16 Control Panel$'
    j_shot control_panel
}
