// Windows adapter: Win32 and standard headers only.
#include "platform/power_source.h"

#include <windows.h>

namespace platform {

namespace {

class WindowsPowerSource : public PowerSource {
public:
    PowerStatus status() override {
        SYSTEM_POWER_STATUS s{};
        if (!GetSystemPowerStatus(&s))
            return {};
        return windows_power_status(s.ACLineStatus, s.BatteryFlag);
    }
};

} // namespace

std::unique_ptr<PowerSource> make_power_source() {
    return std::make_unique<WindowsPowerSource>();
}

} // namespace platform
