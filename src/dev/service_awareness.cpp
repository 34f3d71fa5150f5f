#include "dev/service_awareness.h"

#include "frame/log.h"
#include "frame/settings.h"
#include "frame/text.h"

#include <algorithm>
#include <chrono>

namespace dev {

namespace {
bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}
} // namespace

ServiceAwareness::ServiceAwareness(std::string service_type, net::BeaconBrowser* browser, bool defer)
    : m_service_type(std::move(service_type)),
      m_browser(browser ? browser : &net::BeaconBrowser::instance()) {
    if (!defer)
        register_with_browser();
}

// The subclass part is already destroyed here, so a callback arriving now would reach the base
// hooks; this call does nothing if the subclass has unregistered before.
ServiceAwareness::~ServiceAwareness() {
    unregister_from_browser();
}

void ServiceAwareness::register_with_browser() {
    // The exchange lets one caller through, so repeated or concurrent calls register the handler
    // once.
    if (m_registered.exchange(true))
        return;
    m_browser->register_service_handler(m_service_type, this);
}

void ServiceAwareness::unregister_from_browser() {
    if (m_registered.exchange(false))
        m_browser->unregister_service_handler(this);
}

void ServiceAwareness::start_service_browser() {
    if (!m_browser->running())
        m_browser->start();
}

void ServiceAwareness::stop_service_browser() {
    // The browser may be the process-wide one, in which case this stops it for its other listeners
    // too.
    if (m_browser->running())
        m_browser->stop();
}

void ServiceAwareness::add_device_id_filter(const std::string& dev_filter) {
    std::lock_guard lock(m_mutex);
    m_id_filter.push_back(frame::ascii_lower(dev_filter));
}

void ServiceAwareness::reset_device_id_filter() {
    std::lock_guard lock(m_mutex);
    m_id_filter.clear();
}

void ServiceAwareness::add_device_serial_filter(const std::string& dev_serial) {
    std::lock_guard lock(m_mutex);
    // Only the first three characters count: "ABC1234" is stored as "abc". A shorter string is
    // kept whole.
    m_serial_filter.push_back(frame::ascii_lower(dev_serial.substr(0, 3)));
}

void ServiceAwareness::reset_device_serial_filter() {
    std::lock_guard lock(m_mutex);
    m_serial_filter.clear();
}

std::map<std::string, std::shared_ptr<RemoteDevice>> ServiceAwareness::known_devices() const {
    std::lock_guard lock(m_mutex);
    return m_known;
}

bool ServiceAwareness::is_of_interest(const net::ServiceInfo& info) const {
    if (info == net::ServiceInfo{} && info.properties.empty())
        return false;
    const auto pid = info.properties.find("product_id");
    const auto serial = info.properties.find("serial_number");
    if (pid == info.properties.end() || serial == info.properties.end())
        return false;
    const std::string id_code = serial->second.substr(0, 3);
    auto& settings = settingskit::settings();
    // When this setting exists it decides alone: the id and serial filters below are not
    // consulted, and a value that is not a list rejects every device.
    if (settings.has("SUPPORTED_DEVICES_SERIAL")) {
        const auto supported = settings.get("SUPPORTED_DEVICES_SERIAL");
        if (!supported.is_array())
            return false;
        for (const auto& code : supported)
            if (code.is_string() && code.get<std::string>() == id_code)
                return true;
        return false;
    }
    std::lock_guard lock(m_mutex);
    // The two filters treat empty differently: without an id filter nothing passes, while an empty
    // serial filter lets every serial through.
    if (!contains(m_id_filter, pid->second))
        return false;
    return m_serial_filter.empty() || contains(m_serial_filter, id_code);
}

void ServiceAwareness::add_service(const net::ServiceInfo& info) {
    {
        std::lock_guard lock(m_wait_mutex);
        if (m_awaited_serial) {
            auto serial = info.properties.find("serial_number");
            if (serial == info.properties.end())
                throw frame::LookupError("serial_number");
            const auto mode = info.properties.find("mode");
            const bool mode_ok =
                m_awaited_mode.empty() || (mode != info.properties.end() && mode->second == m_awaited_mode);
            if (serial->second == *m_awaited_serial && mode_ok) {
                m_wait_result = std::make_shared<RemoteDevice>(info, this, m_device_options);
                m_awaited_serial.reset();
                m_wait_event.notify_all();
            }
        }
    }
    if (!is_of_interest(info))
        return;
    try {
        auto device = std::make_shared<RemoteDevice>(info, this, m_device_options);
        {
            std::lock_guard lock(m_mutex);
            m_known[info.name] = device;
        }
        device_found(device);
    } catch (const std::exception& e) {
        frame::d("Adding Device Failed for " + info.to_string() + ": " + e.what() + ".");
    }
}

void ServiceAwareness::remove_service(const net::ServiceInfo& info) {
    if (!is_of_interest(info))
        return;
    try {
        std::shared_ptr<RemoteDevice> device;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_known.find(info.name);
            if (it == m_known.end())
                throw frame::LookupError(info.name);
            // Moved out so that the device stays alive through device_lost() although the map no
            // longer holds it.
            device = std::move(it->second);
            m_known.erase(it);
        }
        device_lost(device);
        frame::d("Removed device:", device->to_string());
    } catch (const std::exception& e) {
        frame::d("Removing of device " + info.to_string() + " failed: " + e.what() + ".");
    }
}

std::shared_ptr<RemoteDevice> ServiceAwareness::wait_for_device(const std::string& serial, double timeout,
                                                                const std::function<void()>& armed,
                                                                const std::string& mode) {
    std::unique_lock lock(m_wait_mutex);
    m_wait_result.reset();
    m_awaited_serial = serial;
    m_awaited_mode = mode;
    if (armed) {
        // Without the lock: the announcement it brings about takes it on the notifier thread.
        lock.unlock();
        try {
            armed();
        } catch (...) {
            lock.lock();
            m_awaited_serial.reset();
            m_wait_result.reset();
            throw;
        }
        lock.lock();
    }
    m_wait_event.wait_for(lock, std::chrono::duration<double>(std::max(0.0, timeout)),
                          [this] { return m_wait_result != nullptr; });
    m_awaited_serial.reset();
    return std::exchange(m_wait_result, nullptr);
}

// The throw is caught and logged in add_service() after the device was stored, so an object
// without an override still tracks devices.
void ServiceAwareness::device_found(const std::shared_ptr<RemoteDevice>&) {
    throw frame::KolvraneError("device_found is not implemented");
}

void ServiceAwareness::device_lost(const std::shared_ptr<RemoteDevice>&) {
    throw frame::KolvraneError("device_lost is not implemented");
}

} // namespace dev
