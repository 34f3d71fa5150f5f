#pragma once
// The Launcher's client of one admin service: a reader thread that collects answers and
// status messages, requests paired with answers by order, and an event when the connection
// ends or cannot be made (fired once). A request reads its own answer from the socket (a hand-over
// from the reader thread cost more than the exchange itself); frames are read one at a time by
// whoever holds the read lock, and status messages always reach the callbacks on the client thread.
#include "net/late_answers.h"
#include "net/service_info.h"
#include "net/socket.h"
#include "toolkit/blocking_queue.h"
#include "toolkit/callback_list.h"
#include "toolkit/observable.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace net {

struct AdminClientOptions {
    double connect_timeout = 5.0;
    double receive_timeout = 2.0;
    double answer_timeout = 3.0;
    /// How long after a request gave up the next request waits for its late answer (which
    /// is then dropped) before it sends.
    double late_answer_window = 3.0;
    /// A frame that moves no byte for this long (the service stopped reading) ends the
    /// connection; checked at each receive_timeout.
    double send_timeout = 10.0;
};

class AdminClient : public toolkit::Observable<const nlohmann::ordered_json&> {
public:
    using Json = nlohmann::ordered_json;
    static constexpr const char* kDefaultServerVersion = "1.0.65";

    using Options = AdminClientOptions;

    explicit AdminClient(ServiceInfo service, Options options = {});
    /// Stops and waits for the thread.
    ~AdminClient() override;
    AdminClient(const AdminClient&) = delete;
    AdminClient& operator=(const AdminClient&) = delete;

    /// Starts the client thread once; later calls do nothing.
    void start();
    /// Clears the running flag and shuts the connection down without waiting for a writer; the
    /// thread then ends and closes it.
    void stop();

    /// Sends one command. With `expects_response`: the answer object (with "type" and
    /// "contents") or none when none came within 3 seconds. Without: the write status. None
    /// when the write failed (the client is then stopped), the message is too large for one frame
    /// (nothing sent, the client keeps running) or no connection is up; false when the arguments
    /// cannot be encoded.
    std::optional<Json> request(bool expects_response, const std::string& command, Json args = Json::array(),
                                Json kwargs = Json::object());

    bool is_running() const { return m_running; }
    bool is_connected() const { return m_connected; }
    const ServiceInfo& service() const { return m_service; }
    const std::string& ip() const { return m_service.ip; }
    int port() const { return m_service.port; }
    const std::string& name() const { return m_service.name; }
    const std::string& server_version() const { return m_server_version; }

    /// Fired on the client thread with this client and every status message.
    toolkit::CallbackList<void(const Json&), AdminClient*> on_notification{this};
    /// Fired once with the announcement when the connection ends or cannot be made.
    toolkit::CallbackList<void(const ServiceInfo&)> on_disconnect_event;

private:
    void run();
    void fire_disconnect();
    /// Passes a status message on: on the client thread at once, from a request through the
    /// client thread's next round.
    void dispatch(Json message, bool on_client_thread);
    /// Parses a message read from the socket and queues it (under the read lock).
    void dispatch_read(const std::string& payload);
    void fire_queued_notifications();
    std::optional<Json> wait_for_result(const std::shared_ptr<Socket>& socket);

    ServiceInfo m_service;
    Options m_options;
    std::string m_server_version;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_disconnect_fired{false};

    std::mutex m_write_mutex; // one whole frame at a time
    // The socket is set, shut down and let go under this lock, which is never held during a
    // send or receive: stop() must not wait for a writer the service has stalled.
    std::mutex m_socket_mutex;
    std::shared_ptr<Socket> m_socket;
    std::mutex m_request_mutex; // one request in flight
    toolkit::BlockingQueue<Json> m_results;
    std::timed_mutex m_read_mutex; // one frame read at a time, by the client thread or a request
    std::mutex m_notifications_mutex;
    std::deque<Json> m_notifications; // read by a request, fired by the client thread
    // While requests come, the client thread leaves the socket to them: watching it as well, it
    // would wake for every answer a request reads itself. It goes back to reading once no
    // request has been made for kRequestGrace.
    static constexpr std::chrono::milliseconds kRequestGrace{50};
    std::mutex m_idle_mutex;
    std::condition_variable m_idle;
    int m_in_flight = 0;                              // under m_idle_mutex
    std::chrono::steady_clock::time_point m_last_end; // under m_idle_mutex
    LateAnswers m_late{"AdminClient"};                // under m_request_mutex
    std::thread m_thread;
};

} // namespace net
