// Windows adapter: Win32 and standard headers only.
#include "platform/power.h"

#include <windows.h>

namespace platform {

// Broadcasts reach the window's native event handler; there is no monitor thread.
std::unique_ptr<PowerMonitor> make_power_monitor() {
    return nullptr;
}

void register_window_power_notifications(void* native_window) {
    // Away mode: {98A7F580-01F7-48AA-9C0F-44352C29E5C0}. The handle is not kept.
    static const GUID away_mode = {
        0x98A7F580, 0x01F7, 0x48AA, {0x9C, 0x0F, 0x44, 0x35, 0x2C, 0x29, 0xE5, 0xC0}};
    RegisterPowerSettingNotification(static_cast<HANDLE>(native_window), &away_mode,
                                     DEVICE_NOTIFY_WINDOW_HANDLE);
}

bool disable_app_nap() {
    return false; // no App Nap here
}

} // namespace platform
