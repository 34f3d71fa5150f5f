#pragma once
// A top-level window that hears when the computer goes to sleep and wakes up. Derive from
// PowerAwareWindowMixin<QWidget-or-subclass> and implement on_system_sleep and on_system_wakeup.
//
// Windows delivers power broadcasts to the window's native event handler (UI thread). macOS
// delivers them on the "PWR_MONITOR" thread: an implementation that touches widgets hands its
// work to the UI thread.
#include "frame/log.h"
#include "platform/power.h"

#include <QByteArray>
#include <QWidget>

#include <memory>

namespace launcher {

template <class Base> class PowerAwareWindowMixin : public Base {
public:
    using Base::Base;
    ~PowerAwareWindowMixin() override { stop_monitor(); }

    void register_for_power_events() {
        platform::register_window_power_notifications(reinterpret_cast<void*>(this->winId()));
        m_monitor = platform::make_power_monitor();
        if (m_monitor)
            m_monitor->start([this](platform::PowerEvent event) { dispatch(event); });
    }

    void unregister_from_power_events() {
        stop_monitor();
        frame::i("power events deregister ok");
    }

    virtual void on_system_sleep() = 0;
    virtual void on_system_wakeup() = 0;

protected:
    bool nativeEvent(const QByteArray& type, void* message, long* result) override {
        if (type == "windows_generic_MSG") {
            const auto* msg = static_cast<const platform::WindowsMessageView*>(message);
            const auto event = platform::windows_power_event(msg->message, msg->wparam);
            *result = event == platform::PowerEvent::None ? 0 : 1;
            dispatch(event);
            return event != platform::PowerEvent::None;
        }
        if (type == "mac_generic_NSEvent")
            return false;
        return Base::nativeEvent(type, message, result);
    }

private:
    void dispatch(platform::PowerEvent event) {
        if (event == platform::PowerEvent::Sleep)
            on_system_sleep();
        else if (event == platform::PowerEvent::Wakeup)
            on_system_wakeup();
    }

    void stop_monitor() {
        if (m_monitor) {
            m_monitor->stop();
            m_monitor.reset();
        }
    }

    std::unique_ptr<platform::PowerMonitor> m_monitor;
};

} // namespace launcher
