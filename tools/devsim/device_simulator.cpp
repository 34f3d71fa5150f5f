#include "device_simulator.h"
#include "sim_boot_loader.h"

#include "frame/errors.h"
#include "frame/log.h"

namespace devsim {

namespace {
constexpr int kPortsPerRange = 32;

net::BeaconServer::Options beacon_options(const SimConfig& config) {
    net::BeaconServer::Options options;
    // Zero or a negative port keeps the default port of the beacon options.
    if (config.beacon_port > 0)
        options.port = config.beacon_port;
    return options;
}
} // namespace

void SimServiceControl::stop_server_service() {
    ++m_stops;
    frame::i("devsim: asked to stop the server service");
}

void SimServiceControl::self_restart_server_service() {
    ++m_restarts;
    frame::i("devsim: asked to restart the server service");
}

DeviceSimulator::DeviceSimulator(SimConfig config, net::MultiInterfaceServerOptions options)
    : m_config(std::move(config)), m_options(std::move(options)), m_beacon(beacon_options(m_config)) {
    if (!m_config.state_file.empty())
        m_flash = std::make_shared<FlashStateFile>(m_config.state_file);
    for (const DeviceConfig& d : m_config.devices)
        m_devices.push_back(make_device(d));
}

net::PortRangeManager* DeviceSimulator::range_with_room() {
    std::lock_guard lock(m_ranges_mutex);
    net::PortRangeManager* first = m_options.ports ? m_options.ports : &net::port_range_manager();
    if (first->unused_count() > 0)
        return first;
    for (auto& range : m_extra_ranges)
        if (range->unused_count() > 0)
            return range.get();
    const int start = m_extra_ranges.empty() ? first->end() : m_extra_ranges.back()->end();
    if (start + kPortsPerRange > 65536)
        return first; // nothing left to add: the device's start reports the full range
    m_extra_ranges.push_back(std::make_unique<net::PortRangeManager>(start, start + kPortsPerRange));
    frame::d("devsim: ports", start, "to", start + kPortsPerRange - 1, "added for more devices");
    return m_extra_ranges.back().get();
}

std::unique_ptr<SimDevice> DeviceSimulator::make_device(DeviceConfig config) {
    FlashContents contents{config.boot_loader.held_crcs, true, {}};
    if (m_flash) {
        // What the flash held when the simulator stopped: a device whose application cannot
        // start comes up in its boot loader.
        contents = m_flash->get(config.serial_number).value_or(contents);
        if (!contents.startable)
            config.mode = "boot";
        if (!contents.firmware.empty())
            config.firmware_version = contents.firmware;
    }
    auto device = std::make_unique<SimDevice>(std::move(config), m_config.server_version, m_beacon, m_options,
                                              [this] { return range_with_room(); });
    if (m_flash)
        device->boot_loader()->keep_flash_in(m_flash, contents);
    return device;
}

DeviceSimulator::~DeviceSimulator() {
    stop();
}

void DeviceSimulator::start() {
    std::lock_guard lock(m_mutex);
    if (m_started)
        return;
    m_started = true;
    m_beacon.start();
    for (auto& d : m_devices)
        d->start();
    if (m_config.admin) {
        net::AdminServer::AdminOptions admin_options;
        admin_options.server = m_options;
        admin_options.server.ports = range_with_room(); // the devices may have filled the first
        m_admin = std::make_unique<net::AdminServer>(*this, m_beacon, m_control, m_config.server_version,
                                                     admin_options);
        m_admin->start();
    }
}

void DeviceSimulator::stop() {
    std::unique_ptr<net::AdminServer> admin;
    std::vector<SimDevice*> devices;
    {
        std::lock_guard lock(m_mutex);
        if (!m_started)
            return;
        m_started = false;
        admin = std::move(m_admin);
        for (auto& d : m_devices)
            devices.push_back(d.get());
    }
    admin.reset();
    for (SimDevice* d : devices)
        d->begin_stop();
    for (SimDevice* d : devices)
        d->stop();
    m_beacon.stop();
}

SimDevice& DeviceSimulator::add_device(const DeviceConfig& config) {
    std::lock_guard lock(m_mutex);
    m_devices.push_back(make_device(config));
    if (m_started)
        m_devices.back()->start();
    return *m_devices.back();
}

SimDevice& DeviceSimulator::device(const std::string& serial) {
    std::lock_guard lock(m_mutex);
    for (auto& d : m_devices)
        if (d->serial() == serial)
            return *d;
    throw frame::LookupError("no simulated device " + serial);
}

std::vector<SimDevice*> DeviceSimulator::devices() {
    std::lock_guard lock(m_mutex);
    std::vector<SimDevice*> out;
    for (auto& d : m_devices)
        out.push_back(d.get());
    return out;
}

std::vector<net::DeviceListener::ServedDevice> DeviceSimulator::served_devices() const {
    std::lock_guard lock(m_mutex);
    std::vector<ServedDevice> out;
    for (const auto& d : m_devices)
        if (d->serving())
            out.push_back({d->config().device_name, d->serial()});
    return out;
}

std::vector<std::string> DeviceSimulator::client_addresses() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& d : m_devices)
        for (const auto& c : d->clients())
            out.push_back(c.ip);
    return out;
}

void DeviceSimulator::disconnect_non_local_clients() {
    std::lock_guard lock(m_mutex);
    for (auto& d : m_devices)
        d->disconnect_non_local_clients();
}

} // namespace devsim
