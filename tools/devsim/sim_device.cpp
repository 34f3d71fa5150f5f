#include "sim_device.h"

#include "sim_boot_loader.h"

#include "frame/log.h"
#include "frame/preferences.h"
#include "net/address_book.h"
#include "toolkit/json_bytes.h"

#include <algorithm>

namespace devsim {

namespace {
constexpr const char* kAcceptRemoteKey = "accept_remote_connections";

// A boolean preference counts as it stands; of other values only the number 1 means yes, so 0 or
// the string "1" refuses remote clients. If reading fails, they are accepted.
bool accepts_remote_connections() {
    try {
        const Json value = preferences::get(kAcceptRemoteKey, true);
        return value.is_boolean() ? value.get<bool>() : value == Json(1);
    } catch (const std::exception&) {
        return true;
    }
}
} // namespace

/// The TCP service of one device in one mode; a restart makes a new one (new uuid), so that
/// browsers see the old announcement go and a new one come.
class SimDevice::Service : public net::BeaconAwareMultiInterfaceServer {
public:
    Service(SimDevice& device, net::ServiceInfo announcement, net::BeaconServer& beacon,
            net::MultiInterfaceServerOptions options)
        : BeaconAwareMultiInterfaceServer(beacon, "DevSim " + announcement.properties["serial_number"],
                                          net::SocketKind::Stream, 0, std::move(options)),
          m_device(device), m_template(std::move(announcement)) {}
    // Stopping and joining must happen here, not in the base destructor: the request handler and
    // get_beacon_announces() use members of this class, which are gone by then.
    ~Service() override {
        stop();
        join();
    }

    void start() override {
        // The handler is registered before the sockets are bound and the server starts, so that no
        // early message arrives without one.
        register_requests_handler(
            [this](MultiInterfaceServer&, const net::ClientRef& client, const std::string& message) {
                m_device.handle_message(client, message);
            });
        bind_on_all_interfaces();
        MultiInterfaceServer::start();
    }

    std::vector<net::ServiceInfo> get_beacon_announces() const override {
        std::vector<net::ServiceInfo> out;
        for (const std::string& address : listening_addresses()) {
            net::ServiceInfo s = m_template;
            // An IPv6 zone is cut off: "fe80::1%eth0" is announced as "fe80::1". Without a '%',
            // find() returns npos and substr() keeps the whole address.
            s.ip = address.substr(0, address.find('%'));
            s.port = port();
            s.uuid = uuid();
            // One name per device on every address, as the manager server names it: clients
            // keep a device by its service name.
            s.name = m_template.properties.at("device_name") + " " +
                     m_template.properties.at("serial_number") + " " + uuid() + "." +
                     net::CONTROL_SERVICE_TYPE;
            out.push_back(std::move(s));
        }
        return out;
    }

private:
    SimDevice& m_device;
    net::ServiceInfo m_template;
};

SimDevice::SimDevice(DeviceConfig config, std::string server_version, net::BeaconServer& beacon,
                     net::MultiInterfaceServerOptions options, std::function<net::PortRangeManager*()> ports)
    : m_config(std::move(config)), m_server_version(std::move(server_version)), m_beacon(beacon),
      m_options(std::move(options)), m_ports(std::move(ports)), m_mode(m_config.mode),
      m_firmware(m_config.firmware_version), m_faults(m_config.faults),
      m_boot_loader(std::make_shared<SimBootLoader>(m_config.serial_number, m_config.boot_loader)),
      m_handler(m_boot_loader), m_scheduler("DevSim scheduler " + m_config.serial_number) {}

// The scheduler stops first; otherwise a pending restart could start a new service after
// stop_service() and run on a half-destroyed device.
SimDevice::~SimDevice() {
    m_scheduler.stop();
    stop_service();
}

void SimDevice::start() {
    start_service();
}

void SimDevice::begin_stop() {
    if (auto service = current_service())
        service->stop();
}

void SimDevice::stop() {
    stop_service();
}

bool SimDevice::serving() const {
    return current_service() != nullptr;
}

// Returns a shared copy, so a caller can go on using the service without the lock even if
// stop_service() takes it out of m_service meanwhile. Null between a stop and the next start.
std::shared_ptr<SimDevice::Service> SimDevice::current_service() const {
    std::lock_guard lock(m_service_mutex);
    return m_service;
}

net::ServiceInfo SimDevice::announcement_template() const {
    std::lock_guard lock(m_mutex);
    net::ServiceInfo s;
    s.type = net::CONTROL_SERVICE_TYPE;
    s.protocol = "TCP";
    s.interval_seconds = net::kAnnounceInterval;
    s.properties = {{"serial_number", m_config.serial_number},
                    {"mode", m_mode},
                    {"device_name", m_config.device_name},
                    {"hardware_version", m_config.hardware_version},
                    {"firmware_version", m_firmware},
                    {"connection_type", m_config.connection_type},
                    {"vendor_id", m_config.vendor_id},
                    {"product_id", m_mode == "app" ? m_config.product_id : m_config.boot_product_id},
                    {"server_version", m_server_version}};
    return s;
}

void SimDevice::start_service() {
    std::lock_guard lock(m_service_mutex);
    if (m_service)
        return;
    std::shared_ptr<Service> service;
    // A range that another device filled since it was chosen makes the next one be chosen.
    for (int attempt = 0;; ++attempt) {
        net::MultiInterfaceServerOptions options = m_options;
        if (m_ports)
            options.ports = m_ports();
        try {
            service = std::make_shared<Service>(*this, announcement_template(), m_beacon, std::move(options));
            break;
        } catch (const frame::KolvraneError&) {
            if (!m_ports || attempt >= 3)
                throw;
        }
    }
    service->start();
    m_service = std::move(service);
    ++m_generation;
    frame::i("devsim:", m_config.serial_number, "serving in mode", mode(), "on port", m_service->port());
}

void SimDevice::stop_service() {
    std::shared_ptr<Service> service;
    {
        std::lock_guard lock(m_service_mutex);
        // Only the pointer is taken under the lock. Joining while holding it could deadlock,
        // because handler threads lock the same mutex in current_service().
        service = std::move(m_service);
    }
    if (!service)
        return;
    service->stop();
    service->join();
    std::lock_guard lock(m_mutex);
    // Cleared only after the join, when this service's handlers can no longer add entries. Formats
    // and command counts thus end with the service.
    m_clients.clear();
}

void SimDevice::restart(const std::string& mode, const std::optional<std::string>& firmware_version) {
    frame::i("devsim:", m_config.serial_number, "restarting into", mode);
    // The service cannot be stopped from its own handler thread: the scheduler does it.
    m_scheduler.schedule(0, [this] { stop(); });
    // Mode and firmware change only when the delay is over, just before the new service takes its
    // snapshot; until then mode() still reports the old mode. With a delay of 1.0 the device is
    // off the network for about a second.
    m_scheduler.schedule(m_config.restart_delay, [this, mode, firmware_version] {
        {
            std::lock_guard lock(m_mutex);
            m_mode = mode;
            if (firmware_version)
                m_firmware = *firmware_version;
        }
        start_service();
    });
}

std::string SimDevice::mode() const {
    std::lock_guard lock(m_mutex);
    return m_mode;
}

std::string SimDevice::firmware_version() const {
    std::lock_guard lock(m_mutex);
    return m_firmware;
}

void SimDevice::set_firmware_version(const std::string& version) {
    std::lock_guard lock(m_mutex);
    m_firmware = version;
}

std::string SimDevice::product_id() const {
    std::lock_guard lock(m_mutex);
    return m_mode == "app" ? m_config.product_id : m_config.boot_product_id;
}

int SimDevice::port() const {
    auto service = current_service();
    return service ? service->port() : 0;
}

std::string SimDevice::uuid() const {
    auto service = current_service();
    return service ? service->uuid() : std::string();
}

SimFaults SimDevice::faults() const {
    std::lock_guard lock(m_mutex);
    return m_faults;
}

void SimDevice::set_faults(const SimFaults& faults) {
    std::lock_guard lock(m_mutex);
    m_faults = faults;
}

void SimDevice::set_command_handler(std::shared_ptr<SimCommandHandler> handler) {
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

std::vector<std::string> SimDevice::received_commands() const {
    std::lock_guard lock(m_mutex);
    return m_received;
}

std::vector<net::ClientRef> SimDevice::clients() const {
    auto service = current_service();
    return service ? service->clients() : std::vector<net::ClientRef>{};
}

void SimDevice::cut_connections(double seconds) {
    {
        std::lock_guard lock(m_mutex);
        m_cut_until = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(seconds));
    }
    if (auto service = current_service())
        for (const auto& client : service->clients())
            service->disconnect_client(client.id, "the connection is cut");
}

void SimDevice::disconnect_non_local_clients() {
    if (auto service = current_service())
        service->disconnect_non_local_clients();
}

Json SimDevice::single(Json contents) {
    return Json::object({{"type", "single"}, {"contents", std::move(contents)}});
}

void SimDevice::schedule(double delay_seconds, std::function<void()> task) {
    m_scheduler.schedule(delay_seconds, std::move(task));
}

// A command listed in the client's format is decided by its "returns" member alone: {"get_echo":
// {"returns": null}} silences get_echo despite its prefix. Commands not listed, or from a client
// that sent no format, are answered when they start with "get_".
bool SimDevice::expects_answer(const net::ClientRef& client, const std::string& command) const {
    std::lock_guard lock(m_mutex);
    auto state = m_clients.find(client.id);
    if (state != m_clients.end()) {
        auto it = state->second.requests.find(command);
        if (it != state->second.requests.end())
            return it->is_object() && it->contains("returns") && !(*it)["returns"].is_null();
    }
    return command.rfind("get_", 0) == 0;
}

// With no service running the packet is dropped, and a failed send is only logged, so delayed
// answers may outlive their client or service.
void SimDevice::send_packet(std::uint64_t client, const Json& packet) {
    auto service = current_service();
    if (!service)
        return;
    try {
        service->send_to(client, toolkit::to_json(packet));
    } catch (const std::exception& e) {
        frame::d("devsim: client", client, "is gone:", e.what());
    }
}

void SimDevice::broadcast(const Json& packet) {
    if (auto service = current_service())
        service->send_to_all(toolkit::to_json(packet));
}

void SimDevice::answer(const SimCommand& command, Json packet) {
    const SimFaults f = faults();
    if (f.never_answer) {
        frame::d("devsim: not answering", command.name);
        return;
    }
    {
        // Answers leave in command order even when the delay changes between two of them.
        std::lock_guard lock(m_mutex);
        const auto now = std::chrono::steady_clock::now();
        // Also queues when the delay is now 0 but earlier answers are still waiting; sending
        // directly would overtake them.
        if (f.answer_delay > 0 || m_delayed_answers > 0) {
            auto due = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(f.answer_delay));
            // Due times never go backwards. With a delay of 2 s, an answer made at 0 s is due at 2
            // s; if the delay drops to 0 and another is made at 1 s, it is moved from 1 s to 2 s.
            due = std::max(due, m_last_answer_due);
            m_last_answer_due = due;
            ++m_delayed_answers;
            m_scheduler.schedule_at(due, [this, id = command.client.id, packet = std::move(packet)] {
                send_packet(id, packet);
                std::lock_guard lock(m_mutex);
                // Counted down after the send, so an answer made during it still joins the queue.
                --m_delayed_answers;
            });
            return;
        }
    }
    send_packet(command.client.id, packet);
}

void SimDevice::handle_message(const net::ClientRef& client, const std::string& message) {
    SimCommand command;
    try {
        Json parsed = toolkit::from_json(message);
        if (!parsed.is_array() || parsed.size() != 3 || !parsed[0].is_string() || !parsed[1].is_array() ||
            !parsed[2].is_object())
            throw toolkit::JsonError("not a [name, arguments, keyword arguments] array");
        command = {parsed[0].get<std::string>(), std::move(parsed[1]), std::move(parsed[2]), client};
    } catch (const std::exception& e) {
        frame::e("devsim: malformed command from", client.ip, e.what());
        return;
    }
    std::shared_ptr<SimCommandHandler> handler;
    int count = 0;
    SimFaults f;
    bool cut = false;
    {
        std::lock_guard lock(m_mutex);
        cut = std::chrono::steady_clock::now() < m_cut_until;
    }
    if (cut) {
        if (auto service = current_service())
            service->disconnect_client(client.id, "the connection is cut");
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_received.push_back(command.name);
        count = ++m_clients[client.id].commands;
        handler = m_handler;
        f = m_faults;
    }
    if (f.drop_after > 0 && count >= f.drop_after) {
        if (auto service = current_service())
            service->disconnect_client(client.id, "dropped after " + std::to_string(count) + " commands");
        return;
    }
    const bool remote_refused =
        !accepts_remote_connections() &&
        !(m_options.is_local ? m_options.is_local(client.ip) : net::is_local_address(client.ip));
    if (f.reject || remote_refused) {
        if (expects_answer(client, command.name))
            send_packet(client.id, Json::object({{"type", "rejection"}, {"contents", nullptr}}));
        return;
    }
    if (handler && handler->handle(*this, command))
        return;
    builtin(command);
}

void SimDevice::builtin(const SimCommand& c) {
    const std::string& name = c.name;
    const Json first = c.args.empty() ? Json(nullptr) : c.args[0];
    if (name == "initialize_format" || name == "update_format") {
        std::lock_guard lock(m_mutex);
        Json& requests = m_clients[c.client.id].requests;
        // The initial format replaces the whole table and reads it from the "requests" member;
        // anything unusable leaves it empty. An update passes the table itself and replaces the
        // entries of the commands it names, keeping the others.
        if (name == "initialize_format")
            requests = first.is_object() && first.contains("requests") && first["requests"].is_object()
                           ? first["requests"]
                           : Json::object();
        else if (first.is_object())
            requests.update(first);
        return;
    }
    // Configured answers come before the built-in commands: a "restart_boot" entry is answered
    // without a restart if the client expects an answer. Otherwise the built-in action runs.
    if (m_config.answers.contains(name) && expects_answer(c.client, name)) {
        Json packet = single(nullptr);
        packet.update(m_config.answers[name]);
        answer(c, std::move(packet));
        return;
    }
    if (name == "get_firmware") {
        answer(c, single(firmware_version()));
    } else if (name == "get_echo") {
        answer(c, single(first));
    } else if (name == "restart_boot") {
        restart("boot");
    } else if (name == "restart_app") {
        restart("app");
    } else if (name == "set_self_test_start") {
        // Lines are sent directly and not through answer(), so the answer faults leave them alone.
        for (const std::string& line : m_config.self_test_lines)
            send_packet(c.client.id,
                        Json::object({{"type", "unknown"}, {"contents", toolkit::bytes_value(line + "\n")}}));
    } else if (name == "set_cyclic_reports") {
        set_cyclic_reports(first.is_boolean() && first.get<bool>());
    } else if (name == "send_notification") {
        broadcast(Json::object(
            {{"type", "notification"}, {"contents", c.kwargs.value("contents", Json(nullptr))}}));
    } else if (expects_answer(c.client, name)) {
        Json packet = single(nullptr);
        packet["COMMAND_STATUS"] = "unknown command " + name;
        answer(c, std::move(packet));
    } else {
        frame::d("devsim: ignoring", name);
    }
}

void SimDevice::set_cyclic_reports(bool on) {
    std::uint64_t run;
    {
        std::lock_guard lock(m_mutex);
        if (on == m_cyclic)
            return;
        m_cyclic = on;
        // Each switch gets a new run number, which ends older tick chains. On, off, on gives runs
        // 1, 2 and 3: a tick left over from run 1 sees 3 and stops, so two chains never report
        // side by side.
        run = ++m_cyclic_run;
    }
    if (on)
        m_scheduler.schedule(0, [this, run] { cyclic_tick(run); });
}

void SimDevice::cyclic_tick(std::uint64_t run) {
    std::uint32_t counter;
    {
        std::lock_guard lock(m_mutex);
        if (run != m_cyclic_run || !m_cyclic)
            return;
        counter = ++m_cyclic_counter;
    }
    // The contents are the low 16 bits of the counter, low byte first: 258 gives 02 01, and 65536
    // wraps to 00 00. The counter is not reset when reports are switched off and on.
    broadcast(Json::object({{"type", "cyclic"},
                            {"report_id", "0x73"},
                            {"contents", toolkit::bytes_value(std::vector<std::uint8_t>{
                                             static_cast<std::uint8_t>(counter & 0xff),
                                             static_cast<std::uint8_t>((counter >> 8) & 0xff)})}}));
    m_scheduler.schedule(m_config.cyclic_interval, [this, run] { cyclic_tick(run); });
}

} // namespace devsim
