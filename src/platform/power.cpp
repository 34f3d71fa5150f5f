#include "platform/power.h"

namespace platform {

PowerEvent windows_power_event(unsigned message, std::uintptr_t wparam) {
    if (message != kWmPowerBroadcast)
        return PowerEvent::None;
    if (wparam == kPbtApmSuspend || wparam == kPbtApmStandby)
        return PowerEvent::Sleep;
    if (wparam == kPbtApmResumeAutomatic)
        return PowerEvent::Wakeup;
    return PowerEvent::None;
}

MacPowerDecision mac_power_decision(unsigned message_type) {
    switch (message_type & 0xFFFu) {
    case kMacCanSystemSleep:
        return {PowerAnswer::Refuse, PowerEvent::None};
    case kMacSystemWillSleep:
        return {PowerAnswer::Allow, PowerEvent::Sleep};
    case kMacSystemHasPoweredOn:
        return {PowerAnswer::None, PowerEvent::Wakeup};
    default:
        return {PowerAnswer::None, PowerEvent::None};
    }
}

} // namespace platform
