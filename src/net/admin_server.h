#pragma once
// The manager server's admin service: announced on the beacon, a status text to every client
// twice a second, and a few administrative commands. Commands that change the service are
// carried out only for clients on this computer.
#include "net/beacon_aware_multi_interface_server.h"
#include "net/device_listener.h"
#include "net/service_control.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace net {

enum class ServerState { running = 1, updating = 2, restarting = 3, needs_system_restart = 4 };
/// The state's name, as sent on the wire.
std::string server_state_name(ServerState state);

/// The answer frame text for a result value (true, false or a number).
std::string admin_result_text(const nlohmann::ordered_json& value);

struct AdminServerOptions {
    MultiInterfaceServerOptions server;
    int port = 0;
    double heartbeat_seconds = 0.5;
    double state_refresh_seconds = 5.0;
};

class AdminServer : public BeaconAwareMultiInterfaceServer {
public:
    using AdminOptions = AdminServerOptions;
    static constexpr double kAnnounceInterval = 0.5;

    AdminServer(DeviceListener& devices, BeaconServer& beacon, ServiceControl& control,
                std::string server_version, AdminOptions options = {});
    ~AdminServer() override;

    /// Registers the command handler, listens on every address, logs the banner and starts the
    /// server thread and the heartbeat thread "Admin server Heartbeat".
    void start() override;
    /// Logs "Stopping AdminServer" and ends the threads.
    void stop() override;

    /// Adds a function consulted by "stop_if_unused"; one that returns false cancels the stop.
    void register_shutdown_decision_maker(std::function<bool()> fn);

    ServerState state() const { return m_state; }
    void set_state(ServerState state) { m_state = state; }
    void set_special_description(std::string text);

    /// The status text while running.
    std::string normal_description() const;
    void send_normal_description();
    void send_special_description();

    std::vector<ServiceInfo> get_beacon_announces() const override;

private:
    void handle_command(const ClientRef& client, const std::string& message);
    void answer(const ClientRef& client, const nlohmann::ordered_json& value,
                const char* failure_text = nullptr);
    bool stop_if_unused(const ClientRef& client);
    void heartbeat_loop();
    std::string notification(const std::string& contents) const;

    DeviceListener& m_devices;
    ServiceControl& m_control;
    std::string m_server_version;
    AdminOptions m_admin_options;
    std::atomic<ServerState> m_state{ServerState::running};

    mutable std::mutex m_text_mutex;
    std::string m_status_text;
    std::string m_special_text;

    std::mutex m_decision_mutex;
    std::vector<std::function<bool()>> m_decision_makers;

    std::atomic<bool> m_heartbeat_running{false};
    std::mutex m_heartbeat_mutex;
    std::condition_variable m_heartbeat_wake;
    std::thread m_heartbeat;
};

} // namespace net
