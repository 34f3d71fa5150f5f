/*
 * Runs the admin channel: messages from clients arrive in handle_command, which parses them, acts
 * on the service or the preferences, and answers through send_to. In parallel a heartbeat thread
 * broadcasts a notification to all clients, the full status text while m_state is running and the
 * special text otherwise. start() registers the handler and binds before it starts the base server
 * and then the heartbeat; stop() ends them in the opposite order. The two texts are shared between
 * threads under m_text_mutex, and the preferences under a lock of this file.
 */
#include "net/admin_server.h"

#include "frame/json_text.h"
#include "frame/log.h"
#include "frame/preferences.h"
#include "frame/settings.h"
#include "frame/threads.h"
#include "toolkit/json_bytes.h"

#include <algorithm>
#include <chrono>

namespace net {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kAcceptRemoteKey = "accept_remote_connections";

// The preferences object has no lock of its own; the heartbeat reads while a handler writes.
std::mutex g_preferences_mutex;

// The preferences are loaded by the start-up; a service started without it loads them here.
Json read_preference(const std::string& name, const Json& fallback) {
    // The lock spans the failed read, the load and the second read, so no write can slip in
    // between. An error from the second read goes to the caller.
    std::lock_guard lock(g_preferences_mutex);
    try {
        return preferences::get(name, fallback);
    } catch (const frame::KolvraneError&) {
        preferences::load();
        return preferences::get(name, fallback);
    }
}

// The value is set again after the load, so it ends up in the preferences just loaded. Only a
// KolvraneError leads to the load.
void write_preference(const std::string& name, const Json& value) {
    std::lock_guard lock(g_preferences_mutex);
    try {
        preferences::set(name, value);
    } catch (const frame::KolvraneError&) {
        preferences::load();
        preferences::set(name, value);
    }
}

// The one argument of a switching command: true or 1 switch on, false or another number off.
// Anything else is a wrong argument.
std::optional<bool> switch_argument(const Json& args) {
    // Examples: [true], [1] and [1.0] give true, [false], [0] and [2] give false, while [], ["1"]
    // and [true, true] give no value.
    if (!args.is_array() || args.size() != 1)
        return std::nullopt;
    const Json& v = args[0];
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number())
        return v.get<double>() == 1.0;
    return std::nullopt;
}

std::string without_scope(const std::string& ip) {
    // "fe80::1%eth0" becomes "fe80::1". Without a '%' find returns npos and the whole address is
    // kept.
    return ip.substr(0, ip.find('%'));
}

} // namespace

std::string server_state_name(ServerState state) {
    switch (state) {
    case ServerState::running:
        return "running";
    case ServerState::updating:
        return "updating";
    case ServerState::restarting:
        return "restarting";
    case ServerState::needs_system_restart:
        return "needs_system_restart";
    }
    // Reached only by a value outside the enumerators. The switch has no default label, so a
    // compiler that checks enum switches can point out a new state without a name.
    return "unknown";
}

std::string admin_result_text(const Json& value) {
    // For the value false the text is {"type":"result", "contents":false}. dump() throws on a
    // string that is not valid UTF-8; answer() catches that.
    return "{\"type\":\"result\", \"contents\":" + value.dump() + "}";
}

// The base class is initialised before the members, so options.port and options.server are read
// before options is moved into m_admin_options.
AdminServer::AdminServer(DeviceListener& devices, BeaconServer& beacon, ServiceControl& control,
                         std::string server_version, AdminOptions options)
    : BeaconAwareMultiInterfaceServer(beacon, "AdminServer", SocketKind::Stream, options.port,
                                      options.server),
      m_devices(devices), m_control(control), m_server_version(std::move(server_version)),
      m_admin_options(std::move(options)), m_status_text(server_state_name(ServerState::running)) {}

// The threads must end while this class is still whole: the heartbeat uses the text members and
// the request handler holds this. Destroying a std::thread that is still joinable would end the
// process.
AdminServer::~AdminServer() {
    stop();
    join();
}

void AdminServer::register_shutdown_decision_maker(std::function<bool()> fn) {
    std::lock_guard lock(m_decision_mutex);
    m_decision_makers.push_back(std::move(fn));
}

void AdminServer::set_special_description(std::string text) {
    std::lock_guard lock(m_text_mutex);
    m_special_text = std::move(text);
}

std::vector<ServiceInfo> AdminServer::get_beacon_announces() const {
    std::vector<ServiceInfo> out;
    for (const std::string& address : listening_addresses()) {
        ServiceInfo s;
        s.ip = without_scope(address);
        s.port = port();
        s.uuid = uuid();
        std::string dashed = s.ip;
        std::replace(dashed.begin(), dashed.end(), '.', '-');
        s.name = "Admin: " + dashed + ":" + std::to_string(port()) + " " + uuid() + "." + ADMIN_SERVICE_TYPE;
        s.type = ADMIN_SERVICE_TYPE;
        s.protocol = "TCP";
        s.properties = {{"server_version", m_server_version}};
        s.interval_seconds = kAnnounceInterval;
        out.push_back(std::move(s));
    }
    return out;
}

void AdminServer::start() {
    // Registered before the server starts, so that the first message already finds its handler.
    register_requests_handler([this](MultiInterfaceServer&, const ClientRef& client,
                                     const std::string& message) { handle_command(client, message); });
    bind_on_all_interfaces();
    const std::string stars(52, '*');
    std::string addresses;
    for (const std::string& a : listening_addresses())
        addresses += (addresses.empty() ? "" : ", ") + a;
    frame::d(stars);
    frame::d(name(), "started serving on", addresses, "port", port());
    for (const ServiceInfo& s : get_beacon_announces())
        frame::d(s.to_string());
    frame::d(stars);
    BeaconAwareMultiInterfaceServer::start();
    // Must be set before the thread starts; heartbeat_loop would otherwise see false and return at
    // once.
    m_heartbeat_running = true;
    m_heartbeat = frame::start_thread("Admin server Heartbeat", [this] { heartbeat_loop(); });
}

// May be called repeatedly, as the destructor calls it again after an explicit stop: a thread
// already joined is no longer joinable.
void AdminServer::stop() {
    if (running() || m_heartbeat_running)
        frame::i("Stopping", name());
    {
        // The flag changes under the mutex of the wait. Otherwise the change could fall between
        // the heartbeat's check and its sleep, the wake-up would be lost, and the join would last
        // a full period.
        std::lock_guard lock(m_heartbeat_mutex);
        m_heartbeat_running = false;
    }
    m_heartbeat_wake.notify_all();
    // A thread cannot join itself, so a stop from the heartbeat thread skips the join.
    if (m_heartbeat.joinable() && m_heartbeat.get_id() != std::this_thread::get_id())
        m_heartbeat.join();
    BeaconAwareMultiInterfaceServer::stop();
}

std::string AdminServer::normal_description() const {
    std::vector<std::string> addresses = listening_addresses();
    if (addresses.size() > 1)
        std::erase_if(addresses, [](const std::string& a) { return a.starts_with("127."); });
    std::string joined;
    for (const std::string& a : addresses)
        joined += (joined.empty() ? "" : ", ") + a;

    std::string text = "Server ver. " + m_server_version + " running on " + joined + " port " +
                       std::to_string(port()) + "\n\n";
    const bool accepts = settingskit::truthy(read_preference(kAcceptRemoteKey, 1));
    text += accepts ? "Accepts remote connections to devices." : "Rejects remote connections to devices";
    text += "\n\n";

    std::string devices;
    for (const auto& device : m_devices.served_devices())
        devices += device.device_name + " with SN:" + device.serial_number + "\n";
    text += "Plugged devices:\n" + (devices.empty() ? std::string("None") : devices) + "\n";

    std::string clients;
    for (const std::string& address : m_devices.client_addresses())
        clients += address + "\n";
    text += "Connected clients:\n" + (clients.empty() ? std::string("None") : clients) + "\n";

    // Taken only now, so that m_text_mutex is not held during the calls to the device listener and
    // the preferences.
    std::lock_guard lock(m_text_mutex);
    text += "\nStatus: " + m_status_text + "\n";
    return text;
}

// The "state" field comes straight from m_state, whereas the status line inside the text comes
// from m_status_text, which is refreshed less often. The two can differ for a while.
std::string AdminServer::notification(const std::string& contents) const {
    Json message = Json::object();
    message["type"] = "notification";
    message["contents"] = contents;
    message["state"] = server_state_name(m_state);
    return frame::dump_json(message);
}

void AdminServer::send_normal_description() {
    send_to_all(notification(normal_description()));
}

void AdminServer::send_special_description() {
    std::string text;
    {
        // Copied under the lock and sent without it, so a slow send does not hold up
        // set_special_description.
        std::lock_guard lock(m_text_mutex);
        text = m_special_text;
    }
    send_to_all(notification(text));
}

void AdminServer::heartbeat_loop() {
    using clock = std::chrono::steady_clock;
    const auto every = std::chrono::duration<double>(m_admin_options.heartbeat_seconds);
    const auto refresh = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(m_admin_options.state_refresh_seconds));
    auto next_refresh = clock::now() + refresh;
    while (m_heartbeat_running) {
        {
            std::unique_lock lock(m_heartbeat_mutex);
            // Works as a sleep that stop() can cut short: the predicate ends the wait as soon as
            // the flag is false.
            m_heartbeat_wake.wait_for(lock, every, [this] { return !m_heartbeat_running; });
        }
        // After a stop, continue leads to the loop condition and ends the loop. If only the server
        // is not running, the round is skipped and the thread keeps waiting.
        if (!m_heartbeat_running || !running())
            continue;
        try {
            // With the default periods of 0.5 s and 5 s, about one round in ten renews the status
            // line. Until then a text such as "Restarting..." stays visible.
            if (clock::now() >= next_refresh) {
                std::lock_guard lock(m_text_mutex);
                m_status_text = server_state_name(m_state);
                next_refresh = clock::now() + refresh;
            }
            if (m_state == ServerState::running)
                send_normal_description();
            else
                send_special_description();
        } catch (...) {
            // An error costs this one round; the next one tries again.
            frame::e("Error while broadcasting the state:", frame::describe_current_exception());
        }
    }
}

void AdminServer::answer(const ClientRef& client, const Json& value, const char* failure_text) {
    // A failed send is only logged, so the command goes on. An approved stop is therefore carried
    // out even if the client left before its answer.
    try {
        send_to(client.id, admin_result_text(value));
    } catch (const std::exception& e) {
        frame::d(failure_text ? failure_text : "Cannot send admin answer to client", e.what());
    }
}

// Every condition must hold: state running, no autostart, a local client and the consent of all
// decision makers. Without registered decision makers the first three suffice.
bool AdminServer::stop_if_unused(const ClientRef& client) {
    if (m_state != ServerState::running) {
        frame::i("Stop cancelled: not running");
        return false;
    }
    // If the query fails this stays false, so the failure alone does not cancel the stop.
    bool autostart = false;
    try {
        autostart = m_control.get_server_service_autostart();
    } catch (...) {
        frame::e("Get service auto start:", frame::describe_current_exception());
    }
    if (autostart) {
        frame::i("Stop cancelled: Auto start server");
        return false;
    }
    if (!is_local(client.ip)) {
        frame::i("Stop cancelled: non-local client");
        return false;
    }
    std::vector<std::function<bool()>> makers;
    {
        std::lock_guard lock(m_decision_mutex);
        // The functions run on a copy, outside the lock, so one of them may register another
        // without a deadlock.
        makers = m_decision_makers;
    }
    for (const auto& decide : makers) {
        if (!decide()) {
            frame::i("Stop cancelled: a shutdown decision maker refused");
            return false;
        }
    }
    return true;
}

void AdminServer::handle_command(const ClientRef& client, const std::string& message) {
    Json command;
    try {
        command = toolkit::from_json(message);
    } catch (const std::exception& e) {
        frame::e("Admin command is not JSON:", e.what());
        return;
    }
    // A command has exactly three parts: name, argument list and keyword object, as in
    // ["set_autostart", [true], {}]. Anything else is logged, cut to 200 characters, and gets no
    // answer.
    if (!command.is_array() || command.size() != 3 || !command[0].is_string() || !command[1].is_array() ||
        !command[2].is_object()) {
        frame::e("Malformed admin command:", message.substr(0, 200));
        return;
    }
    const std::string name = command[0].get<std::string>();
    const Json& args = command[1];
    const Json& kwargs = command[2];
    frame::i("Received admin command: (" + name + ", " + toolkit::to_json(args) + ", " +
             toolkit::to_json(kwargs) + ")");
    // A new command that changes the service must be added here; for names not listed, local is
    // true whatever the client's address.
    const bool changes = name == "restart" || name == "set_autostart" || name == "stop_if_unused" ||
                         name == "set_accept_remote_connections";
    const bool local = !changes || is_local(client.ip);

    if (name == "update") {
        return;
    }
    if (name == "restart") {
        if (!local)
            return;
        {
            // The lock must be released before send_normal_description, because normal_description
            // takes the same non-recursive mutex.
            std::lock_guard lock(m_text_mutex);
            m_status_text = "Restarting...";
        }
        // Sent at once rather than left to the heartbeat, so the text goes out before the restart
        // is requested.
        send_normal_description();
        m_control.self_restart_server_service();
        return;
    }
    if (name == "get_autostart") {
        bool autostart = false;
        try {
            autostart = m_control.get_server_service_autostart();
        } catch (...) {
            frame::e("Get service auto start:", frame::describe_current_exception());
        }
        answer(client, autostart);
        return;
    }
    if (name == "set_autostart" || name == "set_accept_remote_connections") {
        // The argument is checked before the client's address, so a wrong argument is logged for
        // remote clients too.
        const auto on = switch_argument(args);
        if (!on) {
            frame::e("Admin command", name, "with wrong arguments:", toolkit::to_json(args));
            return;
        }
        if (!local || m_state != ServerState::running)
            return;
        if (name == "set_autostart") {
            m_control.set_server_service_autostart(*on);
        } else {
            // Stored before the disconnect, so the new setting already applies when the clients
            // are dropped. Switching on disconnects nobody.
            write_preference(kAcceptRemoteKey, *on);
            if (!*on)
                m_devices.disconnect_non_local_clients();
        }
        return;
    }
    if (name == "stop_if_unused") {
        // The short circuit keeps a remote client from reaching the decision makers at all.
        const bool approved = local && stop_if_unused(client);
        if (!local)
            frame::i("Stop cancelled: non-local client");
        // The answer goes out before the stop, which may take the connection with it.
        answer(client, approved, "Cannot send result of STOP_IF_UNUSED to client");
        if (approved) {
            frame::i("Stop request approved, stopping...");
            m_control.stop_server_service();
        }
        return;
    }
    if (name == "get_accept_remote_connections") {
        // The stored value is sent as it is: a boolean once set_accept_remote_connections has
        // written it, the number 1 when the fallback applies.
        answer(client, read_preference(kAcceptRemoteKey, 1));
        return;
    }
    frame::d("Unknown admin command ignored:", name);
}

} // namespace net
