#pragma once
// The service side of the framed TCP protocols: one listening socket per interface address
// (following interfaces as they come and go), many non-blocking clients served from one loop,
// complete messages handed to the request handlers on a thread of their own in batches of at
// most one message per client, and replies written by a sender thread.
#include "net/ip_address_info.h"
#include "net/port_range_manager.h"
#include "net/socket.h"
#include "toolkit/blocking_queue.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace net {

/// A connected client as handlers see it. `id` never repeats within the process.
struct ClientRef {
    std::uint64_t id = 0;
    std::string ip;
    int port = 0;
};

class MultiInterfaceServer;
using RequestHandler =
    std::function<void(MultiInterfaceServer& server, const ClientRef& client, const std::string& message)>;

struct MultiInterfaceServerOptions {
    /// Interface addresses to listen on; the address list of this computer when empty.
    std::function<std::vector<IpAddressInfo>()> addresses;
    /// Whether an address is one of this computer's; is_local_address when empty.
    std::function<bool(const std::string&)> is_local;
    /// The shared port range when null.
    PortRangeManager* ports = nullptr;
    double refresh_seconds = 1.0;
};

class MultiInterfaceServer {
public:
    using Options = MultiInterfaceServerOptions;

    static constexpr int MAX_BIND_ATTEMPT = 128;
    /// A client with more messages than this waiting is too slow and is dropped.
    static constexpr std::size_t kMaxQueuedMessages = 16;
    static constexpr int kBacklog = 15;
    static constexpr double kWaitSeconds = 0.333;

    /// Port 0 reserves the first free port of the range and may use ports from there to its
    /// end; a given port may be used together with the next 127.
    explicit MultiInterfaceServer(std::string name = "MultiInterfaceServer",
                                  SocketKind kind = SocketKind::Stream, int port = 0, Options options = {});
    /// Stops, waits for the threads and gives the port back.
    virtual ~MultiInterfaceServer();
    MultiInterfaceServer(const MultiInterfaceServer&) = delete;
    MultiInterfaceServer& operator=(const MultiInterfaceServer&) = delete;

    /// Handlers run in registration order on the thread "MultiInterfaceServer-Processing".
    void register_requests_handler(RequestHandler handler);
    /// Fixes the port (first call) and listens on every address; may be called again.
    void bind_on_all_interfaces();

    /// Starts the server thread (named after the server) running run(); once per object.
    virtual void start();
    /// The server loop.
    void run();
    /// The loops end within about 0.333 seconds.
    virtual void stop();
    /// Waits for the server thread.
    void join();
    bool running() const { return m_running; }

    /// Queue a message (text or bytes) and wake the sender. send_to an unknown client raises
    /// frame::LookupError.
    void send_to_all(const std::string& message);
    void send_to_all_but(const std::string& message, std::uint64_t client);
    void send_to(std::uint64_t client, const std::string& message);
    /// Closes every client whose peer address is not one of this computer's.
    void disconnect_non_local_clients();
    /// Closes one client (messages not yet sent are dropped); an unknown client is no error.
    void disconnect_client(std::uint64_t client, const std::string& why);

    std::size_t get_number_of_clients() const;
    std::vector<ClientRef> clients() const;
    /// Whether the server listens on that address.
    bool serves_client_ip(const std::string& ip) const;
    std::vector<std::string> listening_addresses() const;

    const std::string& name() const { return m_name; }
    int port() const { return m_port; }
    bool port_found() const { return m_port_found; }
    const std::string& uuid() const { return m_uuid; }

protected:
    /// Called after every listening refresh (the first listen included).
    virtual void on_interfaces_refreshed() {}
    /// Called at the end of the shutdown.
    virtual void on_shutdown() {}
    bool is_local(const std::string& ip) const;

private:
    enum ReadState { READ_LENGTH = 0, READ_MSG = 1 };
    struct Client {
        std::uint64_t id = 0;
        Socket socket;
        std::string ip;
        int port = 0;
        ReadState state = READ_LENGTH;
        std::size_t expected = 4;
        std::string collected;
        std::deque<std::string> input;
        std::deque<std::string> output;
        std::string frame;
        std::size_t frame_sent = 0;
    };
    using Batch = std::vector<std::pair<ClientRef, std::string>>;

    void choose_port();
    void listen_on_all();
    std::optional<Socket> open_listener(const IpAddressInfo& address);
    void accept_clients(Socket& listener);
    void read_client(Client& client);
    void queue_message(Client& client, const std::string& message); // under m_clients_mutex
    void remove_client(std::uint64_t id, const std::string& why);   // under m_clients_mutex
    void handler_loop();
    void sender_loop();
    void wake_sender();
    void shutdown();
    void release_port();

    std::string m_name;
    SocketKind m_kind;
    Options m_options;
    PortRangeManager& m_ports;
    int m_port = 0;
    int m_max_port = 0;
    bool m_reserved = false;
    std::atomic<bool> m_port_found{false};
    std::atomic<bool> m_port_released{false};
    std::string m_uuid;

    mutable std::mutex m_listen_mutex;
    std::map<std::string, std::pair<IpAddressInfo, Socket>> m_listeners; // address text -> socket

    mutable std::recursive_mutex m_clients_mutex;
    std::map<std::uint64_t, std::unique_ptr<Client>> m_clients;

    std::mutex m_handlers_mutex;
    std::vector<RequestHandler> m_handlers;
    toolkit::BlockingQueue<Batch> m_batches;

    std::mutex m_wake_mutex;
    std::condition_variable m_wake;
    bool m_wake_flag = false;

    std::atomic<bool> m_running{false};
    std::atomic<bool> m_started{false};
    std::mutex m_join_mutex;
    std::thread m_thread;
    std::thread m_handler_thread;
    std::thread m_sender_thread;
};

/// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view text);

} // namespace net
