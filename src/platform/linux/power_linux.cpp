#include "platform/power.h"

namespace platform {

// No power source is watched here: the desktop sessions this build runs in for tests and the
// demo never sleep under the Launcher.
std::unique_ptr<PowerMonitor> make_power_monitor() {
    return nullptr;
}

void register_window_power_notifications(void*) {}

bool disable_app_nap() {
    return false; // no App Nap here
}

} // namespace platform
