// macOS adapter: the IOKit power-source information.
#include "platform/power_source.h"

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/ps/IOPSKeys.h>
#include <IOKit/ps/IOPowerSources.h>

namespace platform {

namespace {

// None for a null reference, and also for text that does not fit into 256 bytes of UTF-8 with its
// NUL.
std::optional<std::string> text_of(CFStringRef value) {
    if (!value)
        return std::nullopt;
    char buffer[256];
    if (!CFStringGetCString(value, buffer, sizeof buffer, kCFStringEncodingUTF8))
        return std::nullopt;
    return std::string(buffer);
}

class MacPowerSource : public PowerSource {
public:
    PowerStatus status() override {
        // The "Copy" functions hand over ownership, so `info` and `list` are released below. The
        // descriptions come from a "Get" function and are only borrowed from `info`, which
        // therefore has to outlive the loop.
        CFTypeRef info = IOPSCopyPowerSourcesInfo();
        if (!info)
            return {};
        // The providing type is valid while `info` lives (a "Get" function).
        const auto providing = text_of(IOPSGetProvidingPowerSourceType(info));
        // One internal battery among the sources is enough. A UPS on a desktop Mac is listed too,
        // but has another type and leaves this false.
        bool internal_battery = false;
        if (CFArrayRef list = IOPSCopyPowerSourcesList(info)) {
            for (CFIndex k = 0; k < CFArrayGetCount(list); ++k) {
                CFDictionaryRef description =
                    IOPSGetPowerSourceDescription(info, CFArrayGetValueAtIndex(list, k));
                if (!description)
                    continue;
                const auto type =
                    static_cast<CFStringRef>(CFDictionaryGetValue(description, CFSTR(kIOPSTypeKey)));
                // A description without a type gives none, which equals no string, so it does not
                // count as a battery.
                if (text_of(type) == std::string(kIOPSInternalBatteryType))
                    internal_battery = true;
            }
            CFRelease(list);
        }
        CFRelease(info);
        return mac_power_status(providing, internal_battery);
    }
};

} // namespace

std::unique_ptr<PowerSource> make_power_source() {
    return std::make_unique<MacPowerSource>();
}

} // namespace platform
