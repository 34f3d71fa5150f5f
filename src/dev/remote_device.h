#pragma once
// The client of one device served by the device manager server: one TCP connection, commands
// as JSON arrays, answers paired with requests by order, reports and notifications delivered to
// observers on a thread of their own.
#include "frame/errors.h"
#include "net/framing.h"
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
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dev {

class ServiceAwareness;

enum class ConnectionType { USB = 0, TB = 1 };

/// The manager server refuses this client.
class RemoteDeviceException : public frame::KolvraneError {
public:
    using KolvraneError::KolvraneError;
};

/// The announcement lacks a property the client needs.
class MissingPropertiesError : public frame::KolvraneError {
public:
    using KolvraneError::KolvraneError;
};

struct RemoteDeviceOptions {
    double connect_timeout = 5.0;
    double receive_timeout = 5.0;
    double answer_timeout = 6.0;
    /// How long after a request gave up the next request waits for its late answer (which
    /// is then dropped) before it sends.
    double late_answer_window = 4.0;
    /// A frame that moves no byte for this long (the server stopped reading) ends the
    /// connection; checked at each receive_timeout.
    double send_timeout = 10.0;
    /// A frame from the server that has begun must be whole within this many seconds: one
    /// trickled byte by byte ends the connection instead of holding it for good.
    double frame_timeout = 30.0;
};

/// A request reads its own answer from the socket (a hand-over from the read thread cost as much as
/// the exchange): frames are read by whoever holds the connection's read lock, and what is not
/// the answer is queued, in the order read, for the threads that deliver it.
/// Owned through std::shared_ptr where possible: a disconnect listener may then let go of the
/// last reference safely.
class RemoteDevice : public toolkit::Observable<const nlohmann::ordered_json&>,
                     public std::enable_shared_from_this<RemoteDevice> {
public:
    using Json = nlohmann::ordered_json;
    using Options = RemoteDeviceOptions;
    static constexpr const char* kDefaultServerVersion = "1.0.65";
    static constexpr double kNotifyPollSeconds = 0.033;

    /// MissingPropertiesError (after the error record) when a required property is missing.
    RemoteDevice(net::ServiceInfo info, ServiceAwareness* app = nullptr, Options options = {});
    /// Stops and waits for the threads.
    ~RemoteDevice() override;
    RemoteDevice(const RemoteDevice&) = delete;
    RemoteDevice& operator=(const RemoteDevice&) = delete;

    /// The default command description: no requests, reports 0x73 and 0x83.
    static Json default_report_format();

    /// Connects and starts the read and notify threads; nothing when running. Connection
    /// errors (net::SocketError) pass to the caller.
    void start(const std::optional<Json>& report_format = std::nullopt);
    /// Opens the connection when not connected and sends "initialize_format" for a non-empty
    /// format.
    void try_connect(const Json& report_format);
    /// Clears the running flag and shuts the connection down without waiting for a writer; the
    /// read loop then fires `disconnect_event` and closes the socket.
    void stop();

    /// Sends one command; when it expects an answer, waits for it. Returns the answer's
    /// "contents" (the whole answer with `return_header`), the write status for a command
    /// without answer, false when the arguments cannot be encoded, and none when nothing was
    /// sent or no usable answer came. A failed write stops the connection; a message too large
    /// for one frame is refused before a byte is sent and leaves it running. RemoteDeviceException
    /// when the server rejects the client.
    std::optional<Json> request(const std::string& command, Json args = Json::array(),
                                Json kwargs = Json::object(), bool return_header = false);

    void update_format(const Json& new_format);
    std::optional<Json> send_notification(const Json& payload);
    /// Waits until everything sent before has been processed; true.
    bool flush_device_queue();

    bool is_local() const { return m_local; }
    bool is_running() const { return m_running; }
    bool is_connected() const { return m_connected; }
    void disable_cyclic_reports() { m_cyclic_disabled = true; }
    void enable_cyclic_reports() { m_cyclic_disabled = false; }
    /// A copy of the format in use (none before the first start).
    std::optional<Json> report_format() const;

    /// Device name, serial number and uuid.
    std::string to_string() const;

    const net::ServiceInfo& info() const { return m_info; }
    const net::ServiceInfo& service_info() const { return m_info; }
    ServiceAwareness* app() const { return m_app; }

    const std::string serial;
    const std::string mode;
    const std::string device_name;
    const std::string hardware;
    const std::string firmware;
    const std::string conn_type;
    const ConnectionType conn_type_id;
    const std::string vendor_id;
    const std::string product_id;
    const std::string server_version;
    const std::string name;
    const std::string ip;
    const int port;

    /// Fired on the read thread with every packet of type "unknown".
    toolkit::CallbackList<void(const Json&), RemoteDevice*> unknown_packet_event{this};
    /// Fired on the read thread once per connection, when the read loop ends.
    toolkit::CallbackList<void(), RemoteDevice*> disconnect_event{this};

private:
    struct Delivery {
        bool cyclic;
        Json packet;
    };
    /// The reading side of one connection: frames are taken by the read thread or by a request,
    /// one reader at a time.
    struct Reading {
        explicit Reading(double frame_limit) : frames(frame_limit) {}
        std::timed_mutex mutex;
        net::FrameReader frames; // under mutex
    };
    void open_connection(const Json& report_format);
    std::shared_ptr<net::Socket> current_socket() const;
    /// The connection now: its generation, socket and reading side, taken together.
    struct Connection {
        std::uint64_t generation = 0;
        std::shared_ptr<net::Socket> socket;
        std::shared_ptr<Reading> reading;
    };
    Connection current_connection() const;
    /// stop() for the connection `generation` only: a later one is left alone.
    void stop_connection(std::uint64_t generation);
    /// The loops of connection `generation` go on.
    bool live(std::uint64_t generation) const { return m_running && m_generation == generation; }
    void read_loop(std::uint64_t generation, std::shared_ptr<net::Socket> socket,
                   std::shared_ptr<Reading> reading);
    void notify_loop(std::uint64_t generation);
    /// Receives once and queues every whole frame received (under the read lock).
    void read_frames(net::Socket& socket, Reading& reading, std::uint64_t generation);
    void dispatch(Json packet);
    /// Fires the unknown packets queued so far (read thread).
    void fire_unknown_packets();
    void wake_read_thread();
    void deliver(const Delivery& delivery);
    void cleanup(std::uint64_t generation);
    bool expects_answer(const std::string& command) const;
    /// The answer to the request just sent, read from the socket here or taken from the queue.
    std::optional<Json> wait_for_answer(std::uint64_t generation, const std::shared_ptr<net::Socket>& socket,
                                        const std::shared_ptr<Reading>& reading);
    /// True when written whole, false when refused before a byte was sent; throws when the
    /// connection failed (it is then unusable).
    bool write_frame(const std::string& payload);
    void write_format_file(const Json& format) const;
    /// Every thread handle held, for joining outside the start lock.
    std::vector<std::thread> take_threads();
    /// Joins them; the calling thread's own handle is kept for a later join.
    void join_finished(std::vector<std::thread>& threads);

    net::ServiceInfo m_info;
    ServiceAwareness* m_app;
    Options m_options;
    bool m_local = false;

    std::atomic<bool> m_running{false};
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_cyclic_disabled{false};

    std::mutex m_start_mutex;
    std::mutex m_request_mutex;
    std::mutex m_write_mutex; // one whole frame at a time
    // The socket is replaced, shut down and let go under this lock, which is never held
    // during a send or receive: stop() must not wait for a writer the peer has stalled.
    mutable std::mutex m_socket_mutex;
    std::shared_ptr<net::Socket> m_socket;
    std::shared_ptr<Reading> m_reading;         // of m_socket
    std::atomic<std::uint64_t> m_generation{0}; // connections opened, changed under m_socket_mutex

    mutable std::mutex m_format_mutex;
    std::optional<Json> m_format;
    Json m_waiting_requests = Json::object();

    toolkit::BlockingQueue<Json> m_single_answers;
    toolkit::BlockingQueue<Delivery> m_deliveries;
    std::mutex m_unknown_mutex;
    std::deque<Json> m_unknown; // read by a request, fired on the read thread
    // While requests come, the read thread leaves the socket to them: watching it as well, it
    // would wake for every answer a request reads itself. It goes back to reading once no
    // request has waited for an answer for kRequestGrace.
    static constexpr std::chrono::milliseconds kRequestGrace{50};
    std::mutex m_idle_mutex;
    std::condition_variable m_idle;
    int m_in_flight = 0;                              // under m_idle_mutex
    std::chrono::steady_clock::time_point m_last_end; // under m_idle_mutex
    net::LateAnswers m_late{"RemoteDevice"};          // under m_request_mutex

    std::mutex m_thread_mutex;
    std::thread m_read_thread;
    std::thread m_notify_thread;
    std::vector<std::thread> m_finished_threads; // of earlier connections, not joined yet
};

} // namespace dev
