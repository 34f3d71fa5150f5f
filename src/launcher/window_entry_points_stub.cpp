/*
 * Answers both window requests with a logged warning and opens nothing, ignoring the parent.
 */
#include "frame/log.h"
#include "launcher/window_entry_points.h"

namespace launcher {

void open_admin_console(QWidget*) {
    frame::w("The settings console is not available in this build");
}

void open_flash_window(QWidget*) {
    frame::w("The flash tool is not available in this build");
}

} // namespace launcher
