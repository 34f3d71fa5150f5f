#pragma once
// The device-manager-server simulator: its devices, their beacon announcements and the admin
// service, in one object that tests create in-process and the program kolvrane-devsim runs.
#include "net/admin_server.h"
#include "net/beacon_server.h"
#include "net/device_listener.h"
#include "net/service_control.h"
#include "sim_config.h"
#include "sim_device.h"
#include "sim_flash_state.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace devsim {

/// The service-control side of the simulated server: records what it was asked.
class SimServiceControl : public net::ServiceControl {
public:
    bool get_server_service_autostart() override { return m_autostart; }
    void set_server_service_autostart(bool autostart) override { m_autostart = autostart; }
    void stop_server_service() override;
    void self_restart_server_service() override;
    int stop_requests() const { return m_stops; }
    int restart_requests() const { return m_restarts; }

private:
    std::atomic<bool> m_autostart{true};
    std::atomic<int> m_stops{0};
    std::atomic<int> m_restarts{0};
};

class DeviceSimulator : public net::DeviceListener {
public:
    explicit DeviceSimulator(SimConfig config, net::MultiInterfaceServerOptions options = {});
    /// Stops everything.
    ~DeviceSimulator() override;
    DeviceSimulator(const DeviceSimulator&) = delete;
    DeviceSimulator& operator=(const DeviceSimulator&) = delete;

    /// Starts the beacon, every device and (when configured) the admin service.
    void start();
    void stop();

    /// Adds and, when the simulator runs, starts a device.
    SimDevice& add_device(const DeviceConfig& config);
    /// frame::LookupError for an unknown serial number.
    SimDevice& device(const std::string& serial);
    std::vector<SimDevice*> devices();

    net::BeaconServer& beacon() { return m_beacon; }
    net::AdminServer* admin() { return m_admin.get(); }
    SimServiceControl& service_control() { return m_control; }
    const SimConfig& config() const { return m_config; }

    std::vector<ServedDevice> served_devices() const override;
    std::vector<std::string> client_addresses() const override;
    void disconnect_non_local_clients() override;

private:
    /// The range with a free port: the configured one (the process's when none), then ranges of
    /// 32 ports each right after it, added as they are needed.
    net::PortRangeManager* range_with_room();
    /// A device as configured, over what its flash held when the simulator last stopped.
    std::unique_ptr<SimDevice> make_device(DeviceConfig config);

    SimConfig m_config;
    net::MultiInterfaceServerOptions m_options;
    std::mutex m_ranges_mutex;
    std::vector<std::unique_ptr<net::PortRangeManager>> m_extra_ranges; // outlive the devices
    net::BeaconServer m_beacon;
    SimServiceControl m_control;
    mutable std::mutex m_mutex;
    std::shared_ptr<FlashStateFile> m_flash; ///< none without a state file
    std::vector<std::unique_ptr<SimDevice>> m_devices;
    std::unique_ptr<net::AdminServer> m_admin;
    bool m_started = false;
};

} // namespace devsim
