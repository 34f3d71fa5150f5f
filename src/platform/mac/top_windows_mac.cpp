/*
 * Stubs for macOS: callers get an empty list and a refusal.
 */
#include "platform/top_windows.h"

namespace platform {

std::vector<TopWindow> list_top_level_windows() {
    return {};
}
bool show_and_focus_window(std::uintptr_t) {
    return false;
}

} // namespace platform
