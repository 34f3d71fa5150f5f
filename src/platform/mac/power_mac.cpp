// macOS adapter: IOKit system-power notifications on the thread "PWR_MONITOR".
#include "platform/diagnostics.h"
#include "platform/os.h"
#include "platform/power.h"

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOMessage.h>
#include <IOKit/pwr_mgt/IOPMLib.h>
#include <objc/message.h>
#include <objc/runtime.h>

#include <atomic>
#include <thread>

namespace platform {

namespace {

class MacPowerMonitor : public PowerMonitor {
public:
    ~MacPowerMonitor() override { stop(); }

    void start(std::function<void(PowerEvent)> callback) override {
        m_callback = std::move(callback);
        m_thread = std::thread([this] { run(); });
    }

    void stop() override {
        if (m_notifier && IODeregisterForSystemPower(&m_notifier) != kIOReturnSuccess)
            report(3, "error IODeregisterForSystemPower");
        if (m_root_port && IOServiceClose(m_root_port) != kIOReturnSuccess)
            report(3, "error IOServiceClose");
        if (m_run_loop) {
            if (m_source)
                CFRunLoopRemoveSource(m_run_loop, m_source, kCFRunLoopDefaultMode);
            CFRunLoopStop(m_run_loop);
        }
        if (m_thread.joinable())
            m_thread.join();
        m_notifier = 0;
        m_root_port = 0;
        m_run_loop = nullptr;
    }

private:
    static void on_power(void* self, io_service_t, natural_t type, void* argument) {
        auto* monitor = static_cast<MacPowerMonitor*>(self);
        const MacPowerDecision decision = mac_power_decision(type);
        if (decision.answer == PowerAnswer::Refuse)
            IOCancelPowerChange(monitor->m_root_port, reinterpret_cast<intptr_t>(argument));
        else if (decision.answer == PowerAnswer::Allow)
            IOAllowPowerChange(monitor->m_root_port, reinterpret_cast<intptr_t>(argument));
        if (decision.event != PowerEvent::None && monitor->m_callback)
            monitor->m_callback(decision.event);
    }

    void run() {
        set_current_thread_name("PWR_MONITOR");
        m_root_port = IORegisterForSystemPower(this, &m_port, on_power, &m_notifier);
        if (!m_root_port) {
            report(3, "Can't register for power events");
            return;
        }
        m_run_loop = CFRunLoopGetCurrent();
        m_source = IONotificationPortGetRunLoopSource(m_port);
        CFRunLoopAddSource(m_run_loop, m_source, kCFRunLoopDefaultMode);
        CFRunLoopRun();
    }

    std::function<void(PowerEvent)> m_callback;
    std::thread m_thread;
    io_connect_t m_root_port = 0;
    IONotificationPortRef m_port = nullptr;
    io_object_t m_notifier = 0;
    CFRunLoopRef m_run_loop = nullptr;
    CFRunLoopSourceRef m_source = nullptr;
};

} // namespace

std::unique_ptr<PowerMonitor> make_power_monitor() {
    return std::make_unique<MacPowerMonitor>();
}

void register_window_power_notifications(void*) {}

bool disable_app_nap() {
    // [[NSProcessInfo processInfo] beginActivityWithOptions:reason:] through the Objective-C
    // runtime, so this file stays C++. NSActivityUserInitiatedAllowingIdleSystemSleep: the
    // system may still sleep when idle.
    constexpr unsigned long long kUserInitiatedAllowingIdleSystemSleep = 0x00FFFFFFULL & ~(1ULL << 20);
    using Send0 = id (*)(id, SEL);
    using SendActivity = id (*)(id, SEL, unsigned long long, id);
    id info = reinterpret_cast<Send0>(objc_msgSend)(reinterpret_cast<id>(objc_getClass("NSProcessInfo")),
                                                    sel_registerName("processInfo"));
    if (!info)
        return false;
    id token = reinterpret_cast<SendActivity>(objc_msgSend)(
        info, sel_registerName("beginActivityWithOptions:reason:"), kUserInitiatedAllowingIdleSystemSleep,
        reinterpret_cast<id>(const_cast<void*>(static_cast<const void*>(CFSTR("Device software updates")))));
    if (!token)
        return false;
    reinterpret_cast<Send0>(objc_msgSend)(token, sel_registerName("retain")); // held until the process ends
    return true;
}

} // namespace platform
