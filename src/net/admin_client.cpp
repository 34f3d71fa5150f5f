#include "net/admin_client.h"

#include "frame/log.h"
#include "frame/threads.h"
#include "net/framing.h"
#include "toolkit/json_bytes.h"

#include <chrono>

namespace net {

namespace {
// Answers kept for requests; a server that sends results nobody asked for cannot fill memory.
constexpr std::size_t kMaxResults = 16;
} // namespace

AdminClient::AdminClient(ServiceInfo service, Options options)
    : m_service(std::move(service)), m_options(options),
      m_server_version(m_service.property("server_version", kDefaultServerVersion)) {}

AdminClient::~AdminClient() {
    // Must come before the join: the shutdown ends a read that would otherwise keep the thread
    // waiting.
    stop();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
    else if (m_thread.joinable())
        m_thread.detach();
}

void AdminClient::start() {
    // Testing and setting in one step lets only one of several simultaneous callers start the
    // thread. The flag is never reset, so a stopped client cannot be started again.
    if (m_started.exchange(true))
        return;
    // Set before the thread exists; setting it inside run() could undo a stop() called right after
    // start().
    m_running = true;
    m_thread = frame::start_thread("AdminClient " + m_service.ip + ":" + std::to_string(m_service.port),
                                   [this] { run(); });
}

void AdminClient::stop() {
    m_running = false;
    {
        std::lock_guard lock(m_socket_mutex);
        if (m_socket)
            m_socket->shutdown(platform::ShutdownHow::Both);
    }
    { std::lock_guard idle(m_idle_mutex); }
    m_idle.notify_all();
}

void AdminClient::fire_disconnect() {
    if (!m_disconnect_fired.exchange(true))
        on_disconnect_event.call(m_service);
}

void AdminClient::dispatch(Json message, bool on_client_thread) {
    if (!message.is_object())
        return;
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string())
        return;
    if (*type == "result") {
        while (m_results.size() >= kMaxResults)
            m_results.get_nowait();
        m_results.put(std::move(message));
    } else if (*type == "notification") {
        if (!on_client_thread) {
            {
                std::lock_guard lock(m_notifications_mutex);
                while (m_notifications.size() >= kMaxResults)
                    m_notifications.pop_front();
                m_notifications.push_back(std::move(message));
            }
            { std::lock_guard idle(m_idle_mutex); }
            m_idle.notify_one();
            return;
        }
        on_notification.call(message);
        set_changed();
        notify_observers(message);
    }
}

void AdminClient::dispatch_read(const std::string& payload) {
    try {
        dispatch(toolkit::from_json(payload), false);
    } catch (const std::exception& e) {
        frame::e("AdminClientRead", e.what());
    }
}

void AdminClient::fire_queued_notifications() {
    for (;;) {
        Json message;
        {
            std::lock_guard lock(m_notifications_mutex);
            if (m_notifications.empty())
                return;
            message = std::move(m_notifications.front());
            m_notifications.pop_front();
        }
        dispatch(std::move(message), true);
    }
}

// The answer to the request just sent: read from the socket here, or taken from the queue when
// the client thread read it first. None when none came within the answer time-out.
std::optional<AdminClient::Json> AdminClient::wait_for_result(const std::shared_ptr<Socket>& socket) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration<double>(m_options.answer_timeout);
    while (m_running) {
        if (auto result = m_results.get_nowait())
            return result;
        std::unique_lock read(m_read_mutex, std::defer_lock);
        if (!read.try_lock_until(deadline))
            return m_results.get_nowait();
        if (auto result = m_results.get_nowait())
            return result;
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        std::string payload;
        try {
            if (left <= 0 || !socket->wait_readable(left))
                return m_results.get_nowait();
            // Once a frame has begun it must be whole within the answer time-out: a service
            // that trickles it cannot hold the request (and the read lock) longer.
            payload = readfull(
                *socket, [] { return true; }, m_options.answer_timeout);
        } catch (const std::exception& e) {
            // The stream cannot be trusted any more (ended, broken or cut inside a frame).
            frame::d("AdminClient", m_service.ip, m_service.port, "Exception", e.what());
            read.unlock();
            stop();
            return std::nullopt;
        }
        // Queued before the read lock goes: messages keep the order they were read in, whichever
        // thread reads the next one.
        dispatch_read(payload);
        read.unlock();
    }
    return m_results.get_nowait();
}

void AdminClient::run() {
    std::shared_ptr<Socket> socket;
    try {
        auto address = make_address(m_service.ip, m_service.port);
        socket = std::make_shared<Socket>(address.family, SocketKind::Stream);
        socket->set_nodelay(true);
        socket->set_timeout(m_options.connect_timeout);
        socket->connect(address);
        socket->set_timeout(m_options.receive_timeout);
        std::lock_guard lock(m_socket_mutex);
        m_socket = socket;
        if (!m_running) // stopped while connecting
            m_socket->shutdown(platform::ShutdownHow::Both);
        m_connected = true;
    } catch (const std::exception& e) {
        frame::d(" !!!!! Cannot connect to AdminService " + m_service.ip + ":" +
                     std::to_string(m_service.port),
                 e.what());
        m_running = false;
        fire_disconnect();
        return;
    }
    while (m_running) {
        fire_queued_notifications();
        {
            std::unique_lock idle(m_idle_mutex);
            const auto now = std::chrono::steady_clock::now();
            const bool queued = [this] {
                std::lock_guard lock(m_notifications_mutex);
                return !m_notifications.empty();
            }();
            if (m_running && !queued && (m_in_flight > 0 || now < m_last_end + kRequestGrace)) {
                m_idle.wait_until(idle, (m_in_flight > 0 ? now : m_last_end) + kRequestGrace);
                continue;
            }
        }
        try {
            if (!socket->wait_readable(m_options.receive_timeout))
                continue;
            std::unique_lock read(m_read_mutex);
            // A request may have taken what woke us.
            if (!socket->wait_readable(0))
                continue;
            // Queued like those a request reads, under the same lock, so that they are fired in
            // the order they came.
            dispatch_read(readfull(*socket, [this] { return m_running.load(); }));
        } catch (const std::exception& e) {
            frame::d("AdminClient", m_service.ip, m_service.port, "Exception", e.what());
            break;
        }
    }
    m_connected = false;
    {
        // Closed once a writer still holding it lets go too.
        std::lock_guard lock(m_socket_mutex);
        socket->shutdown(platform::ShutdownHow::Both);
        m_socket.reset();
    }
    fire_disconnect();
}

std::optional<AdminClient::Json> AdminClient::request(bool expects_response, const std::string& command,
                                                      Json args, Json kwargs) {
    std::lock_guard request_lock(m_request_mutex);
    // The texts of the log records are made only for records that are written.
    const auto described = [&] { return command + ", " + args.dump(); };
    std::string text;
    try {
        text = toolkit::to_json(Json::array({command, args, kwargs}));
    } catch (const std::exception& e) {
        frame::w("JSON from the arguments", e.what());
        return Json(false);
    }
    if (expects_response)
        m_late.settle(m_results);
    // From here until the answer is in, the client thread leaves the socket to this request.
    struct InFlight {
        AdminClient& client;
        bool counted;
        explicit InFlight(AdminClient& c, bool count) : client(c), counted(count) {
            if (counted) {
                std::lock_guard idle(client.m_idle_mutex);
                ++client.m_in_flight;
            }
        }
        ~InFlight() {
            if (!counted)
                return;
            {
                std::lock_guard idle(client.m_idle_mutex);
                --client.m_in_flight;
                client.m_last_end = std::chrono::steady_clock::now();
            }
        }
    } in_flight(*this, expects_response);
    bool written = false;
    {
        std::lock_guard write_lock(m_write_mutex);
        std::shared_ptr<Socket> socket;
        {
            std::lock_guard lock(m_socket_mutex);
            socket = m_socket;
        }
        if (!m_connected || !socket)
            return std::nullopt;
        try {
            written = writefull(*socket, text, m_options.send_timeout);
            if (!written) { // refused before a byte left: the connection is as good as before
                frame::w("AdminClient.request(" + command + ") => not sent, too large");
                return std::nullopt;
            }
        } catch (const std::exception& e) {
            frame::d("AdminClient write failed:", e.what());
        }
    }
    if (!written) {
        stop();
        return std::nullopt;
    }
    if (!expects_response) {
        if (frame::KolvraneLogger::enabled(1))
            frame::d("AdminClient.request(" + described() + ", " + kwargs.dump() + ") => True");
        return Json(true);
    }
    std::shared_ptr<Socket> socket;
    {
        std::lock_guard lock(m_socket_mutex);
        socket = m_socket;
    }
    auto result = socket ? wait_for_result(socket) : std::nullopt;
    if (!result) {
        m_late.gave_up(m_options.late_answer_window);
        frame::w("AdminClient.request(" + described() + ") => no response");
        return std::nullopt;
    }
    if (frame::KolvraneLogger::enabled(1))
        frame::d("AdminClient.request(" + described() + ") =>\n" + result->dump());
    return result;
}

} // namespace net
