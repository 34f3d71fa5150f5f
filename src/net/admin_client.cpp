/*
 * Talks to one admin service over a stream socket shared by two sides. The thread in run()
 * connects, reads frames, queues results and hands notifications to the listeners, while request()
 * writes a command on the caller's thread and waits on that queue. Results are paired with
 * requests purely by order, so requests run one at a time and late answers are cleared before the
 * next is sent. stop() only signals; run() lets go of the socket and reports the disconnect.
 */
#include "net/admin_client.h"

#include "frame/log.h"
#include "frame/threads.h"
#include "net/framing.h"
#include "toolkit/json_bytes.h"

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
    std::lock_guard lock(m_socket_mutex);
    // There is no socket yet while run() is connecting; the cleared flag alone then tells it to
    // end.
    if (m_socket)
        m_socket->shutdown(platform::ShutdownHow::Both);
}

void AdminClient::fire_disconnect() {
    if (!m_disconnect_fired.exchange(true))
        on_disconnect_event.call(m_service);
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
        // Storing the socket and testing the flag under one lock leaves no gap: an earlier stop()
        // is seen here through the flag, a later one finds the socket and shuts it down.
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
        std::string payload;
        try {
            payload = readfull(*socket, [this] { return m_running.load(); });
        } catch (const std::exception& e) {
            frame::d("AdminClient", m_service.ip, m_service.port, "Exception", e.what());
            break;
        }
        Json message;
        try {
            message = toolkit::from_json(payload);
        } catch (const std::exception& e) {
            frame::e("AdminClientRead", e.what());
            // Bad JSON costs only this message, since its frame has been read in full; a failed
            // read above ends the connection.
            continue;
        }
        if (!message.is_object())
            continue;
        const auto type = message.find("type");
        if (type == message.end() || !type->is_string())
            continue;
        if (*type == "result") {
            // Drops the oldest answers until 15 are left, so the new one makes 16 at most.
            while (m_results.size() >= kMaxResults)
                m_results.get_nowait();
            m_results.put(std::move(message));
        } else if (*type == "notification") {
            // Listeners run on the reading thread. One that calls request() and expects a response
            // would wait out the whole answer timeout, as nothing reads the answer meanwhile.
            on_notification.call(message);
            set_changed();
            notify_observers(message);
        }
    }
    m_connected = false;
    {
        // Closed once a writer still holding it lets go too.
        std::lock_guard lock(m_socket_mutex);
        // Resetting m_socket drops only this reference; the shutdown also reaches a writer that
        // still holds its own copy.
        socket->shutdown(platform::ShutdownHow::Both);
        m_socket.reset();
    }
    fire_disconnect();
}

std::optional<AdminClient::Json> AdminClient::request(bool expects_response, const std::string& command,
                                                      Json args, Json kwargs) {
    // Held until the answer arrives or the wait times out, so a second caller cannot take this
    // request's answer.
    std::lock_guard request_lock(m_request_mutex);
    const std::string described = command + ", " + args.dump();
    std::string text;
    try {
        text = toolkit::to_json(Json::array({command, args, kwargs}));
    } catch (const std::exception& e) {
        frame::w("JSON from the arguments", e.what());
        return Json(false);
    }
    if (expects_response)
        m_late.settle(m_results);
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
    // Only an exception leads here. Part of the frame may already be sent, so anything written
    // after it would be misread, and the connection is given up.
    if (!written) {
        stop();
        return std::nullopt;
    }
    if (!expects_response) {
        frame::d("AdminClient.request(" + described + ", " + kwargs.dump() + ") => True");
        return Json(true);
    }
    // The end of the connection puts nothing in the queue, so a request waiting then still runs to
    // its timeout.
    auto result = m_results.get(true, m_options.answer_timeout);
    if (!result) {
        // With the defaults, an answer arriving 4 seconds after the wait began falls 1 second into
        // the 3-second window opened here.
        m_late.gave_up(m_options.late_answer_window);
        frame::w("AdminClient.request(" + described + ") => no response");
        return std::nullopt;
    }
    frame::d("AdminClient.request(" + described + ") =>\n" + result->dump());
    return result;
}

} // namespace net
