#pragma once
// A device-manager-server simulator and a beacon browser of the test's own on a private beacon
// port, so that other processes' announcements never mix in.
#include "device_simulator.h"
#include "net/beacon_browser.h"
#include "net/socket.h"
#include "support/settings_fixture.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace testsupport {

/// A UDP port that was free a moment ago.
inline int free_udp_port() {
    net::Socket s(net::AddressFamily::V4, net::SocketKind::Datagram);
    s.bind(net::make_address("127.0.0.1", 0));
    return s.local_address().port;
}

/// A simulator and a browser of their own; usable inside any fixture.
class DevsimHarness {
public:
    static constexpr const char* kSerial = "4100000000017"; // a Pellin 16: PIDs 0xa2c0 / 0xb2c0

    /// The one simulated device of most tests.
    static devsim::DeviceConfig device_config(const std::string& serial = kSerial) {
        devsim::DeviceConfig d = devsim::parse_device({{"serial_number", serial}});
        d.firmware_version = "1.4.2";
        d.restart_delay = 0.2;
        d.cyclic_interval = 0.02;
        return d;
    }

    void start_browser() {
        m_beacon_port = free_udp_port();
        net::BeaconBrowser::Options options;
        options.port = m_beacon_port;
        browser = std::make_unique<net::BeaconBrowser>(options);
        browser->set_heartbeat_timeout(1.5);
        // The browser keeps only services of types somebody listens to.
        browser->register_service_handler(net::CONTROL_SERVICE_TYPE, &m_listener);
        browser->start();
    }
    void stop_sim() { sim.reset(); }
    void stop_all() {
        sim.reset();
        if (browser)
            browser->unregister_service_handler(&m_listener);
        browser.reset();
    }

    /// Starts the simulator with `devices` (admin service off unless asked).
    /// With `state_file`, the devices' flash is kept there across simulators.
    devsim::DeviceSimulator& start_sim(std::vector<devsim::DeviceConfig> devices, bool admin = false,
                                       net::MultiInterfaceServerOptions options = {},
                                       const std::string& state_file = {}) {
        devsim::SimConfig config;
        config.admin = admin;
        config.state_file = state_file;
        config.beacon_port = m_beacon_port;
        config.devices = std::move(devices);
        sim = std::make_unique<devsim::DeviceSimulator>(config, std::move(options));
        sim->start();
        return *sim;
    }

    /// The announcement of `serial` in `mode` once the browser has heard it.
    std::optional<net::ServiceInfo> announcement(const std::string& serial = kSerial,
                                                 const std::string& mode = "app", double seconds = 10) {
        std::optional<net::ServiceInfo> found;
        wait_until(
            [&] {
                for (const auto& s : browser->found_services(std::string(net::CONTROL_SERVICE_TYPE)))
                    if (s.property("serial_number") == serial && s.property("mode") == mode)
                        found = s;
                return found.has_value();
            },
            seconds);
        return found;
    }

    int beacon_port() const { return m_beacon_port; }

    std::unique_ptr<net::BeaconBrowser> browser;
    std::unique_ptr<devsim::DeviceSimulator> sim;

private:
    int m_beacon_port = 0;
    net::BeaconServiceListener m_listener;
};

class DevsimFixture : public ::testing::Test, public DevsimHarness {
protected:
    void SetUp() override { start_browser(); }
    void TearDown() override { stop_all(); }

    FreshSettings settings;
};

} // namespace testsupport
