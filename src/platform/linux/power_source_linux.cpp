// Linux adapter: the kernel's power-supply class.
#include "platform/power_source.h"

namespace platform {

namespace {

class LinuxPowerSource : public PowerSource {
public:
    PowerStatus status() override { return linux_power_status(read_linux_power_supplies()); }
};

} // namespace

std::unique_ptr<PowerSource> make_power_source() {
    return std::make_unique<LinuxPowerSource>();
}

} // namespace platform
