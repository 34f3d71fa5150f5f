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
#include <functional>
#include <memory>

namespace platform {

namespace {

// IOKit power notifications through the run loop of the monitor thread. Only `quit` is called
// from another thread; the flag ends a run whose stop came before the run loop started.
class MacPowerLoop : public PowerLoop {
public:
    // Has to run on the thread that later calls `run`: the notifications are tied to the run loop
    // of the current thread.
    bool open(std::function<void(PowerEvent)> deliver) override {
        m_deliver = std::move(deliver);
        // `this` comes back as `self` in `on_power`, so the object must stay alive and in place
        // until `close` has deregistered it.
        m_root_port = IORegisterForSystemPower(this, &m_port, on_power, &m_notifier);
        if (!m_root_port) {
            report(3, "Can't register for power events");
            return false;
        }
        m_run_loop = CFRunLoopGetCurrent();
        m_source = IONotificationPortGetRunLoopSource(m_port);
        CFRunLoopAddSource(m_run_loop, m_source, kCFRunLoopDefaultMode);
        return true;
    }

    void run() override {
        // CFRunLoopStop has no lasting effect on a loop that is not running, so a stop that falls
        // between this test and the start of the loop would be lost. The slices of one second
        // bound the delay: the flag is seen at the next turn.
        while (!m_quit)
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0, false);
    }

    void quit() override {
        // Set before the stop, so that the loop it wakes finds the flag true; the other way round
        // `run` could begin another slice. Nothing sets it back, so one object serves one run.
        m_quit = true;
        CFRunLoopStop(m_run_loop);
    }

    // Gives back what `open` obtained and skips handles that are still zero, so it also suits a
    // failed `open`. The handles are cleared at the end, which makes a second call do nothing.
    void close() override {
        if (m_notifier && IODeregisterForSystemPower(&m_notifier) != kIOReturnSuccess)
            report(3, "error IODeregisterForSystemPower");
        if (m_root_port && IOServiceClose(m_root_port) != kIOReturnSuccess)
            report(3, "error IOServiceClose");
        // The source belongs to the port and is not released here, but it has to leave the run
        // loop before the port is destroyed.
        if (m_source)
            CFRunLoopRemoveSource(m_run_loop, m_source, kCFRunLoopDefaultMode);
        if (m_port)
            IONotificationPortDestroy(m_port);
        m_notifier = 0;
        m_root_port = 0;
        m_port = nullptr;
        m_source = nullptr;
    }

private:
    // Called by the run loop inside `run`, so `m_deliver` runs on the monitor thread and holds up
    // further notifications until it returns.
    static void on_power(void* self, io_service_t, natural_t type, void* argument) {
        auto* loop = static_cast<MacPowerLoop*>(self);
        const MacPowerDecision decision = mac_power_decision(type);
        // `argument` identifies the change being asked about and has to go back with the answer. A
        // decision that neither refuses nor allows sends nothing. The answer goes out before the
        // event is delivered, so the system does not wait for the receiver.
        if (decision.answer == PowerAnswer::Refuse)
            IOCancelPowerChange(loop->m_root_port, reinterpret_cast<intptr_t>(argument));
        else if (decision.answer == PowerAnswer::Allow)
            IOAllowPowerChange(loop->m_root_port, reinterpret_cast<intptr_t>(argument));
        if (decision.event != PowerEvent::None)
            loop->m_deliver(decision.event);
    }

    std::function<void(PowerEvent)> m_deliver;
    std::atomic<bool> m_quit{false};
    // The connection on which power changes are answered; zero while not registered.
    io_connect_t m_root_port = 0;
    IONotificationPortRef m_port = nullptr;
    io_object_t m_notifier = 0;
    // Kept from `open` because `quit`, on another thread, could not ask for it:
    // CFRunLoopGetCurrent would give that thread's own loop.
    CFRunLoopRef m_run_loop = nullptr;
    CFRunLoopSourceRef m_source = nullptr;
};

} // namespace

std::unique_ptr<PowerMonitor> make_power_monitor() {
    return std::make_unique<ThreadedPowerMonitor>(std::make_unique<MacPowerLoop>());
}

void register_window_power_notifications(void*) {}

// Each successful call begins a further activity and keeps its token, so one call per process is
// enough.
bool disable_app_nap() {
    // [[NSProcessInfo processInfo] beginActivityWithOptions:reason:] through the Objective-C
    // runtime, so this file stays C++. NSActivityUserInitiatedAllowingIdleSystemSleep: the
    // system may still sleep when idle.
    constexpr unsigned long long kUserInitiatedAllowingIdleSystemSleep = 0x00FFFFFFULL & ~(1ULL << 20);
    using Send0 = id (*)(id, SEL);
    using SendActivity = id (*)(id, SEL, unsigned long long, id);
    // objc_msgSend has to be called through a pointer of the method's exact signature, or the
    // arguments may be passed wrongly. A missing class gives nil, and a message to nil returns
    // nil, so the test below covers both.
    id info = reinterpret_cast<Send0>(objc_msgSend)(reinterpret_cast<id>(objc_getClass("NSProcessInfo")),
                                                    sel_registerName("processInfo"));
    if (!info)
        return false;
    // The CFSTR constant can stand for the NSString reason, since the two types are toll-free
    // bridged.
    id token = reinterpret_cast<SendActivity>(objc_msgSend)(
        info, sel_registerName("beginActivityWithOptions:reason:"), kUserInitiatedAllowingIdleSystemSleep,
        reinterpret_cast<id>(const_cast<void*>(static_cast<const void*>(CFSTR("Device software updates")))));
    if (!token)
        return false;
    reinterpret_cast<Send0>(objc_msgSend)(token, sel_registerName("retain")); // held until the process ends
    return true;
}

} // namespace platform
