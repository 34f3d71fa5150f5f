#pragma once
// Turns beacon announcements of devices into RemoteDevice objects and tells the owner which
// devices appeared and vanished. Mixed into the main window and the firmware component.
#include "dev/remote_device.h"
#include "net/beacon_browser.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dev {

class ServiceAwareness : public net::BeaconServiceListener {
public:
    /// Registers with `browser` (the process's browser when null) for `service_type`; the
    /// services already found are replayed at once, so a subclass that must be complete before
    /// its first `device_found` calls `register_with_browser()` itself and passes `defer` true.
    explicit ServiceAwareness(std::string service_type = net::CONTROL_SERVICE_TYPE,
                              net::BeaconBrowser* browser = nullptr, bool defer = false);
    /// Unregisters; once this returns the browser is no longer inside this object.
    ~ServiceAwareness() override;
    ServiceAwareness(const ServiceAwareness&) = delete;
    ServiceAwareness& operator=(const ServiceAwareness&) = delete;

    void register_with_browser();
    /// Stops listening; once this returns the browser is no longer inside this object. A
    /// subclass whose overrides the browser reaches calls it first thing in its destructor.
    void unregister_from_browser();

    net::BeaconBrowser& get_service_browser() { return *m_browser; }
    void start_service_browser();
    void stop_service_browser();

    void add_device_id_filter(const std::string& dev_filter);
    void reset_device_id_filter();
    void add_device_serial_filter(const std::string& dev_serial);
    void reset_device_serial_filter();

    /// Blocks until a device with exactly this serial number is newly announced, at most
    /// `timeout` seconds; a new, unstarted device or none. One wait at a time. `armed` runs once
    /// the wait is in place and before the time-out starts (what makes the device announce
    /// itself, so that a quick announcement is not missed); an error it raises ends the wait
    /// and passes on.
    /// With `mode` ("boot", "app") only an announcement in that mode ends the wait.
    std::shared_ptr<RemoteDevice> wait_for_device(const std::string& serial, double timeout,
                                                  const std::function<void()>& armed = {},
                                                  const std::string& mode = {});

    void add_service(const net::ServiceInfo& info) override;
    void remove_service(const net::ServiceInfo& info) override;

    /// Whether the announcement passes the filters.
    bool is_of_interest(const net::ServiceInfo& info) const;

    /// A copy of the devices found and not yet lost, by service name.
    std::map<std::string, std::shared_ptr<RemoteDevice>> known_devices() const;

    const std::string& service_type() const { return m_service_type; }

protected:
    /// Supplied by the owner; called on the browser's notifier thread.
    virtual void device_found(const std::shared_ptr<RemoteDevice>& device);
    virtual void device_lost(const std::shared_ptr<RemoteDevice>& device);
    /// Options given to every RemoteDevice this object builds.
    RemoteDevice::Options m_device_options;

private:
    std::string m_service_type;
    net::BeaconBrowser* m_browser;
    std::atomic<bool> m_registered{false};

    mutable std::mutex m_mutex; // filters and known devices
    std::vector<std::string> m_id_filter;
    std::vector<std::string> m_serial_filter;
    std::map<std::string, std::shared_ptr<RemoteDevice>> m_known;

    std::mutex m_wait_mutex;
    std::condition_variable m_wait_event;
    std::optional<std::string> m_awaited_serial;
    std::string m_awaited_mode;
    std::shared_ptr<RemoteDevice> m_wait_result;
};

} // namespace dev
