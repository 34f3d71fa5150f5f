#pragma once
// The desktop's top-level windows (Windows); other systems list none.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct TopWindow {
    std::uintptr_t handle = 0;
    std::string title;
    std::string executable_base_name; ///< without extension; empty when unreadable
    std::uint32_t process_id = 0;
};

std::vector<TopWindow> list_top_level_windows();
/// Shows the window (show command 5) and makes it the foreground window.
bool show_and_focus_window(std::uintptr_t handle);

} // namespace platform
