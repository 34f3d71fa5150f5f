#pragma once
// Hands over to a Launcher that already runs: bring its window to the front, then end.
#include "platform/command_runner.h"
#include "platform/os.h"
#include "platform/top_windows.h"

#include <functional>
#include <optional>
#include <vector>

namespace app {

struct BringContext {
    platform::Os os = platform::current_os();
    platform::CommandRunner* runner = &platform::system_command_runner();
    std::function<bool()> mark_held;
    std::function<std::vector<platform::TopWindow>()> windows = platform::list_top_level_windows;
    std::function<bool(std::uintptr_t)> focus = platform::show_and_focus_window;
    std::function<void()> exit; ///< ends the process with code 0
};

/// The Launcher's window among the desktop's: title and executable name (blanks and
/// underscores removed, lower case) name the Launcher; of several, the newest process.
std::optional<platform::TopWindow> choose_launcher_window(const std::vector<platform::TopWindow>& windows);

/// Returns when no Launcher holds the mark; otherwise brings it forward and ends this process.
/// Throws when the running Launcher's window cannot be found.
void bring_launcher(const BringContext& context);
void bring_launcher();

} // namespace app
