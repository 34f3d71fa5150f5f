#pragma once
// One simulated device as the manager server serves it: announced on the beacon with its
// identity, one TCP service with the device commands, state that survives restarts into boot
// mode and back, and fault switches.
#include "net/beacon_aware_multi_interface_server.h"
#include "sim_config.h"
#include "sim_scheduler.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devsim {

using Json = nlohmann::ordered_json;

struct SimCommand {
    std::string name;
    Json args;
    Json kwargs;
    net::ClientRef client;
};

class SimDevice;
class SimBootLoader;

/// Takes commands before the built-in handling (the boot loader plugs in here).
class SimCommandHandler {
public:
    virtual ~SimCommandHandler() = default;
    /// True when the command was handled (answers go through SimDevice::answer).
    virtual bool handle(SimDevice& device, const SimCommand& command) = 0;
};

class SimDevice {
public:
    /// `ports`, when given, names the port range for each start of the device's service (the
    /// simulator adds ranges as devices come, so that it holds more than one range does).
    SimDevice(DeviceConfig config, std::string server_version, net::BeaconServer& beacon,
              net::MultiInterfaceServerOptions options = {},
              std::function<net::PortRangeManager*()> ports = {});
    ~SimDevice();
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    /// Serves and announces the device in its current mode.
    void start();
    /// Asks the service to end without waiting for it; `stop` then waits. Lets a simulator of
    /// many devices end them all at once instead of one after the other.
    void begin_stop();
    /// Neither served nor announced any more; its clients are disconnected.
    void stop();
    bool serving() const;
    /// The announcement stops at once; after the restart delay the device is announced again
    /// in `mode` (with `firmware_version` when given) by a new service.
    void restart(const std::string& mode, const std::optional<std::string>& firmware_version = std::nullopt);

    const DeviceConfig& config() const { return m_config; }
    std::string serial() const { return m_config.serial_number; }
    std::string mode() const;
    std::string firmware_version() const;
    void set_firmware_version(const std::string& version);
    /// The PID announced now: the boot PID in boot mode.
    std::string product_id() const;
    int port() const;
    std::string uuid() const;
    /// Number of services started so far (each start, each restart).
    int generation() const { return m_generation; }

    SimFaults faults() const;
    void set_faults(const SimFaults& faults);
    void set_cyclic_reports(bool on);
    /// Replaces the handler; the boot loader is the default one.
    void set_command_handler(std::shared_ptr<SimCommandHandler> handler);
    /// The device's boot loader (in charge of the firmware commands in boot mode).
    std::shared_ptr<SimBootLoader> boot_loader() const { return m_boot_loader; }

    /// Names of the commands received, in order.
    std::vector<std::string> received_commands() const;
    std::vector<net::ClientRef> clients() const;
    void disconnect_non_local_clients();
    /// Every connection is cut, and for `seconds` any command that arrives cuts its connection
    /// too (the announcements go on): the network between the server and a client went for a
    /// moment.
    void cut_connections(double seconds);

    /// Whether the client's format (or the "get_" rule) says this command is answered.
    bool expects_answer(const net::ClientRef& client, const std::string& command) const;
    /// Sends an answer to the command's client, obeying the answer faults.
    void answer(const SimCommand& command, Json packet);
    /// Sends a packet at once, whatever the faults.
    void send_packet(std::uint64_t client, const Json& packet);
    void broadcast(const Json& packet);
    /// {"type": "single", "contents": contents}.
    static Json single(Json contents);
    /// Runs a task on the device's scheduler thread.
    void schedule(double delay_seconds, std::function<void()> task);

private:
    class Service;
    struct ClientState {
        Json requests = Json::object();
        int commands = 0;
    };

    std::shared_ptr<Service> current_service() const;
    void start_service();
    void stop_service();
    void handle_message(const net::ClientRef& client, const std::string& message);
    void builtin(const SimCommand& command);
    void cyclic_tick(std::uint64_t run);
    net::ServiceInfo announcement_template() const;

    DeviceConfig m_config;
    std::string m_server_version;
    net::BeaconServer& m_beacon;
    net::MultiInterfaceServerOptions m_options;
    std::function<net::PortRangeManager*()> m_ports;

    mutable std::mutex m_mutex; // state below
    std::string m_mode;
    std::string m_firmware;
    SimFaults m_faults;
    std::map<std::uint64_t, ClientState> m_clients;
    std::vector<std::string> m_received;
    std::shared_ptr<SimBootLoader> m_boot_loader;
    std::shared_ptr<SimCommandHandler> m_handler;
    std::uint64_t m_cyclic_run = 0;
    bool m_cyclic = false;
    std::uint32_t m_cyclic_counter = 0;
    int m_delayed_answers = 0;
    std::chrono::steady_clock::time_point m_last_answer_due{};
    std::chrono::steady_clock::time_point m_cut_until{};

    mutable std::mutex m_service_mutex;
    std::shared_ptr<Service> m_service;
    std::atomic<int> m_generation{0};

    SimScheduler m_scheduler;
};

} // namespace devsim
