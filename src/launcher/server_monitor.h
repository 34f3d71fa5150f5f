#pragma once
// Watches the device manager server through its admin service on this computer: the running
// version, found and lost, a silent server started again, and start, stop and restart with
// elevation.
#include "launcher/elevator.h"
#include "net/admin_client.h"
#include "net/beacon_browser.h"
#include "sw_bundle/sw_control.h"
#include "toolkit/callback_list.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace toolkit {
class LoopThread;
}

namespace launcher {

class ServerMonitor : public Elevator, public net::BeaconServiceListener {
public:
    struct Options {
        /// Seconds without a sign of life before the server counts as lost.
        double timeout_interval = 3.0;
        /// Seconds between two looks of the monitor thread.
        double poll_interval = 0.2;
        /// The browser that announces the admin service; the process's one when null.
        net::BeaconBrowser* browser = nullptr;
        /// The server component; control::Server when null.
        std::shared_ptr<sw_bundle::SwControl> component;
        /// Seconds on a monotonic clock.
        std::function<double()> clock;
        /// The manager-server service; stopping it (restart, stop).
        std::function<void()> stop_service;
        net::AdminClientOptions client_options;
    };

    explicit ServerMonitor(Options options);
    ~ServerMonitor() override;

    /// The one monitor of this process, or none.
    static ServerMonitor* current();

    void monitor_start();
    void monitor_stop();
    /// Both return at once, also while a round waits on an elevation question. UI thread.
    void monitor_suspend();
    void monitor_resume();
    bool suspended() const { return m_monitor_paused; }
    /// Rounds of the monitor thread so far.
    long long rounds() const { return m_rounds; }

    toolkit::version version_installed();
    /// The running version while monitoring and the server runs; the zero version otherwise.
    toolkit::version version_running();
    bool server_running() const { return m_server_running; }

    void start();
    void stop();
    void restart();

    /// Sends a command to the admin service and waits for it (seconds, when the service is
    /// slow or silent): never on the UI thread. Any other thread.
    std::optional<nlohmann::ordered_json>
    request(bool expects_response, const std::string& command,
            nlohmann::ordered_json args = nlohmann::ordered_json::array());

    /// Whether the server accepts remote connections, as it last answered; none before an
    /// answer came or once it is lost. Any thread; never waits.
    std::optional<bool> accept_remote_connections() const;
    /// Asks the server again on a worker (one at a time; a call meanwhile asks once more after
    /// it); `remote_state_changed` fires on the worker when the answer differs from the last
    /// one. Any thread; never waits.
    void refresh_accept_remote_connections();
    /// Sends the choice to the server on the worker, then asks again. Any thread; never waits.
    void set_accept_remote_connections(bool on);
    toolkit::CallbackList<void()>& remote_state_changed() { return m_remote->changed; }

    /// What the workers that talk to the admin service share with the monitor; they may
    /// outlive it.
    struct RemoteState {
        std::mutex mutex;
        std::optional<bool> accept;
        std::optional<bool> choice; ///< to be sent
        bool in_flight = false;
        bool again = false;
        toolkit::CallbackList<void()> changed;
        void set(std::optional<bool> value);
    };

    void store_state() override;
    void restore_state() override;

    void add_service(const net::ServiceInfo& info) override;

    toolkit::CallbackList<void()> server_found;
    toolkit::CallbackList<void()> server_lost;

    const Options& options() const { return m_options; }
    sw_bundle::SwControl& srv_control() { return *m_options.component; }

private:
    void monitor_round();
    void stamp(double offset = 0.0);
    void drop_client();
    std::shared_ptr<RemoteState> m_remote = std::make_shared<RemoteState>();

    Options m_options;
    std::unique_ptr<toolkit::LoopThread> m_thread;
    std::atomic<bool> m_monitor_running{false};
    std::atomic<bool> m_monitor_paused{false};
    std::atomic<bool> m_server_running{false};
    std::atomic<bool> m_registered{false};
    std::atomic<long long> m_rounds{0};

    /// The clients' callbacks run on their own threads, and a client may outlive this monitor (a
    /// worker still asking it): they touch the monitor only while it lives.
    struct Life {
        std::mutex mutex;
        bool alive = true;
    };
    std::shared_ptr<Life> m_life = std::make_shared<Life>();

    mutable std::mutex m_mutex; // client, version, last seen
    std::shared_ptr<net::AdminClient> m_client;
    std::optional<std::string> m_running_version;
    double m_last_seen = 0.0;
};

} // namespace launcher
