/*
 * Follows the local server by the time of its last sign of life and starts it again when it stays
 * silent. The browser announces it to add_service, whose client then refreshes m_last_seen and
 * m_running_version; the monitor thread compares these with the clock in monitor_round and fires
 * server_found or server_lost. Start, stop and restart record their command before asking for
 * elevation, and restore_state replays a stored one when a monitor is built. Client, version and
 * time are guarded by m_mutex, while the detached workers hold m_remote instead of the monitor.
 */
#include "launcher/server_monitor.h"

#include "app/resume_seal.h"
#include "control/server.h"
#include "control/system_seams.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "launcher/resume_commands.h"
#include "net/address_book.h"
#include "toolkit/loop_thread.h"

#include <chrono>
#include <thread>
#include <utility>

namespace launcher {

namespace {
// Does not own the monitor: the newest one built sets it and its destructor clears it, so a
// pointer from current() must not be kept beyond that.
std::atomic<ServerMonitor*> g_current{nullptr};

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
} // namespace

ServerMonitor::ServerMonitor(Options options) : Elevator(kServerMonitorKey), m_options(std::move(options)) {
    if (!m_options.component)
        m_options.component = std::make_shared<control::Server>();
    if (!m_options.clock)
        m_options.clock = steady_seconds;
    if (!m_options.stop_service)
        m_options.stop_service = [] { control::seams()->service_control()->stop_server_service(); };
    if (!m_options.browser)
        m_options.browser = &net::BeaconBrowser::instance();
    m_thread = std::make_unique<toolkit::LoopThread>([this] { monitor_round(); }, "Server_Monitor",
                                                     m_options.poll_interval);
    m_thread->set_daemon(true);
    g_current = this;
    // Comes last because a replayed command runs start(), stop() or restart() at once, and these
    // use the component, clock and stop_service filled in above.
    restore_state();
}

ServerMonitor::~ServerMonitor() {
    {
        // Taking this lock waits for a client callback in progress; later callbacks find `alive`
        // false and leave the monitor alone.
        std::lock_guard lock(m_life->mutex);
        m_life->alive = false;
    }
    monitor_stop();
    ServerMonitor* self = this;
    g_current.compare_exchange_strong(self, nullptr);
}

ServerMonitor* ServerMonitor::current() {
    return g_current;
}

// A positive offset puts the last sign of life in the future and so lengthens the wait: with a
// timeout of 3, stamp(3) at clock 100 stores 103, and a loss needs a clock beyond 106.
void ServerMonitor::stamp(double offset) {
    std::lock_guard lock(m_mutex);
    m_last_seen = m_options.clock() + offset;
}

void ServerMonitor::monitor_start() {
    if (m_monitor_running.exchange(true))
        return;
    m_options.browser->register_service_handler(net::ADMIN_SERVICE_TYPE, this);
    m_registered = true;
    frame::i("monitor_process starting");
    // m_last_seen begins at 0, so without this stamp the first round could take the whole clock
    // reading for silence and report a loss.
    stamp();
    m_thread->start();
}

void ServerMonitor::monitor_stop() {
    if (!m_monitor_running.exchange(false))
        return;
    if (m_registered.exchange(false))
        m_options.browser->unregister_service_handler(this);
    m_thread->stop();
    m_thread->join(1.0);
    frame::i("monitor_process leaving");
    stamp();
    {
        std::lock_guard lock(m_mutex);
        m_running_version.reset();
    }
    m_server_running = false;
    drop_client();
    m_remote->set(std::nullopt);
    // Fired last, so listeners find the version, client and remote state already cleared. It also
    // fires when no server had been found.
    server_lost();
}

// Neither waits for a round of the monitor: one may be waiting on an elevation question (to
// start the server), for up to an hour, and these are called on the UI thread.
void ServerMonitor::monitor_suspend() {
    m_monitor_paused = true;
}

void ServerMonitor::monitor_resume() {
    {
        // Without a new time, a pause of 10 seconds against a timeout of 3 would count as a loss
        // in the next round. The pause is therefore lifted last, after the old values are gone.
        std::lock_guard state(m_mutex);
        m_running_version.reset();
        m_last_seen = m_options.clock();
    }
    m_server_running = false;
    m_monitor_paused = false;
}

void ServerMonitor::monitor_round() {
    struct Count {
        std::atomic<long long>& n;
        ~Count() { ++n; }
    } count{m_rounds};
    if (m_monitor_paused || !m_monitor_running)
        return;
    try {
        double last_seen;
        bool known;
        {
            // The values are copied out so that m_mutex is not held while listeners run or start()
            // waits for an elevation answer.
            std::lock_guard state(m_mutex);
            last_seen = m_last_seen;
            known = m_running_version.has_value();
        }
        if (m_options.clock() - last_seen > m_options.timeout_interval) {
            frame::e("SRVMON server lost");
            // Begins the wait anew, so with no server installed the loss is reported again once
            // per timeout and not in each round.
            stamp();
            {
                std::lock_guard state(m_mutex);
                m_running_version.reset();
            }
            m_server_running = false;
            m_remote->set(std::nullopt);
            server_lost();
            if (version_installed() > toolkit::version("0")) {
                start();
                // The next loss needs twice as long: the server gets time to come up.
                stamp(m_options.timeout_interval);
            } else {
                frame::i("SRVMON server not installed");
            }
        } else if (known && !m_server_running) {
            frame::w(std::string("SRVMON server found. Event ") +
                     (server_found.is_connected() ? "" : "NOT ") + "connected.");
            m_server_running = true;
            server_found();
        }
    } catch (const std::exception& ex) {
        frame::e(frame::describe_exception(ex));
    }
}

void ServerMonitor::add_service(const net::ServiceInfo& info) {
    try {
        if (info.type != net::ADMIN_SERVICE_TYPE || !net::is_local_address(info.ip))
            return;
        auto client = std::make_shared<net::AdminClient>(info, m_options.client_options);
        std::shared_ptr<net::AdminClient> old;
        {
            std::lock_guard lock(m_mutex);
            old = std::exchange(m_client, client);
        }
        if (old) {
            frame::e("SRVMON Multiple SERVERS clients");
            old->stop();
        }
        // Weak, because a client whose own callback held it by shared pointer would keep itself
        // alive.
        std::weak_ptr<net::AdminClient> weak = client;
        client->on_notification.connect(
            [this, life = m_life](net::AdminClient* c, const nlohmann::ordered_json&) {
                // The order is the life mutex first, then m_mutex; code that takes them the other
                // way round could deadlock with this.
                std::lock_guard alive(life->mutex);
                if (!life->alive)
                    return;
                std::lock_guard lock(m_mutex);
                // A late notification from a replaced client must not refresh the time or version
                // that now belong to its successor.
                if (m_client.get() != c)
                    return;
                m_running_version = c->service().property("server_version");
                m_last_seen = m_options.clock();
            });
        client->on_disconnect_event.connect([this, weak, life = m_life](const net::ServiceInfo&) {
            auto c = weak.lock();
            if (!c)
                return;
            std::lock_guard alive(life->mutex);
            if (!life->alive)
                return;
            try {
                c->stop();
            } catch (const std::exception& ex) {
                frame::e("SRVMON disconnect: " + std::string(ex.what()));
            }
            // m_last_seen is left as it is: a disconnect is not yet a loss, and monitor_round
            // reports one if no new sign of life comes within the timeout.
            std::lock_guard lock(m_mutex);
            if (m_client == c)
                m_client.reset();
        });
        client->start();
        {
            std::lock_guard lock(m_mutex);
            m_last_seen = m_options.clock();
            m_running_version = info.property("server_version");
        }
        server_found();
    } catch (const std::exception& ex) {
        frame::e(frame::describe_exception(ex));
    }
}

void ServerMonitor::drop_client() {
    std::shared_ptr<net::AdminClient> client;
    {
        std::lock_guard lock(m_mutex);
        // Taken out under the lock but stopped after it is released, since the client's callbacks
        // lock m_mutex too.
        client = std::exchange(m_client, nullptr);
    }
    if (client)
        client->stop();
}

toolkit::version ServerMonitor::version_installed() {
    return m_options.component->version_downloaded();
}

toolkit::version ServerMonitor::version_running() {
    std::optional<std::string> running;
    {
        std::lock_guard lock(m_mutex);
        running = m_running_version;
    }
    // Just after an announcement the version is known, but the zero version is still returned
    // until a round has set m_server_running.
    if (m_monitor_running && m_server_running && running && !running->empty())
        return toolkit::version(*running);
    frame::e("No running version info", running.value_or("None"));
    return toolkit::version("0");
}

std::optional<nlohmann::ordered_json>
ServerMonitor::request(bool expects_response, const std::string& command, nlohmann::ordered_json args) {
    std::shared_ptr<net::AdminClient> client;
    {
        // The copied pointer keeps the client alive and lets m_mutex go before a request that may
        // take seconds.
        std::lock_guard lock(m_mutex);
        client = m_client;
    }
    if (!client)
        return std::nullopt;
    return client->request(expects_response, command, std::move(args));
}

std::optional<bool> ServerMonitor::accept_remote_connections() const {
    std::lock_guard lock(m_remote->mutex);
    return m_remote->accept;
}

void ServerMonitor::RemoteState::set(std::optional<bool> value) {
    {
        std::lock_guard lock(mutex);
        if (accept == value)
            return;
        accept = value;
    }
    // Called with the mutex released, so a listener may call accept_remote_connections(), which
    // locks it again.
    changed();
}

namespace {
// One worker's exchanges with the admin service, until nobody asked again meanwhile.
void exchange_remote_state(const std::shared_ptr<ServerMonitor::RemoteState>& remote,
                           const std::shared_ptr<net::AdminClient>& client) {
    for (;;) {
        std::optional<bool> value;
        try {
            std::optional<bool> choice;
            {
                std::lock_guard lock(remote->mutex);
                // Taken out so that it is sent once. A choice made during the exchange waits for
                // the next turn, and of several made meanwhile the last one is sent.
                choice = std::exchange(remote->choice, std::nullopt);
            }
            if (choice)
                client->request(false, "set_accept_remote_connections",
                                nlohmann::ordered_json::array({*choice}));
            const auto answer = client->request(true, "get_accept_remote_connections");
            if (answer && answer->is_object()) {
                // The server keeps the choice as a number (1 on, 0 off); true and false count too.
                const auto contents = answer->value("contents", nlohmann::ordered_json());
                // 1 gives true and 0 gives false. Contents that are missing or of another type,
                // such as a text, also give false, whereas no answer at all leaves the value
                // unset.
                value = contents.is_boolean() ? contents.get<bool>()
                                              : contents.is_number() && contents.get<double>() != 0;
            }
        } catch (const std::exception& ex) {
            frame::e("SRVMON remote connections:", frame::describe_exception(ex));
        }
        remote->set(value);
        std::lock_guard lock(remote->mutex);
        // `again` is read and `in_flight` cleared under one lock, so a call arriving now either
        // gets another turn from this worker or finds none and starts its own.
        if (!std::exchange(remote->again, false)) {
            remote->in_flight = false;
            return;
        }
    }
}
} // namespace

void ServerMonitor::refresh_accept_remote_connections() {
    std::shared_ptr<net::AdminClient> client;
    {
        std::lock_guard lock(m_mutex);
        client = m_client;
    }
    if (!client) {
        m_remote->set(std::nullopt);
        return;
    }
    {
        std::lock_guard lock(m_remote->mutex);
        if (m_remote->in_flight) {
            m_remote->again = true;
            return;
        }
        m_remote->in_flight = true;
    }
    // A worker that never keeps the process: a silent service holds it for the client's time-outs.
    std::thread([remote = m_remote, client] { exchange_remote_state(remote, client); }).detach();
}

void ServerMonitor::set_accept_remote_connections(bool on) {
    {
        std::lock_guard lock(m_remote->mutex);
        // Stored before the refresh, which starts a worker or makes the running one take another
        // turn. With no client the choice stays here for a later exchange.
        m_remote->choice = on;
    }
    refresh_accept_remote_connections();
}

void ServerMonitor::start() {
    // Set before assure_admin(), because store_state() writes whatever `_state_cmd` holds at that
    // moment.
    _state_cmd = "start";
    if (!assure_admin("Start the Server"))
        return;
    try {
        m_options.component->start();
    } catch (const std::exception& ex) {
        frame::e(frame::describe_exception(ex));
    }
}

void ServerMonitor::stop() {
    _state_cmd = "stop";
    if (!assure_admin("Stop the Server"))
        return;
    try {
        m_options.stop_service();
    } catch (const std::exception& ex) {
        frame::e(frame::describe_exception(ex));
    }
}

void ServerMonitor::restart() {
    // The time is renewed here, after the elevation question and after the stop, so that the
    // timeout counts from the latest step and not from before the restart.
    stamp();
    _state_cmd = "restart";
    if (!assure_admin("Restart the Server"))
        return;
    stamp();
    try {
        m_options.stop_service();
    } catch (const std::exception& ex) {
        frame::e(frame::describe_exception(ex));
    }
    stamp();
    start();
}

void ServerMonitor::store_state() {
    store()->set(state_key(), _state_cmd);
    app::resume_seal().wrote(state_key(), _state_cmd);
}

void ServerMonitor::restore_state() {
    const auto command = read_resume_command();
    if (!command)
        return;
    // A command that is not a text matches none of the names below and is logged with its
    // contents.
    const std::string name = command->is_string() ? command->get<std::string>() : std::string();
    if (name == "start")
        start();
    else if (name == "stop")
        stop();
    else if (name == "restart")
        restart();
    else
        frame::e("Unknown command", command->dump());
}

} // namespace launcher
