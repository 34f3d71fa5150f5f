#pragma once
// The beacon's listening side: hears announcements on every interface address, keeps the
// table of services heard, forgets a service after `heartbeat_timeout` seconds of silence and
// tells the handlers registered for its type, on a notifier thread of its own.
#include "net/ip_address_info.h"
#include "net/service_info.h"
#include "net/socket.h"
#include "toolkit/blocking_queue.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace net {

class BeaconServiceListener {
public:
    virtual ~BeaconServiceListener() = default;
    virtual void add_service(const ServiceInfo& service) {}
    virtual void remove_service(const ServiceInfo& service) {}
};

struct BeaconBrowserOptions {
    int port = beacon_port();
    /// Time source for expiry (seconds, monotonic); the steady clock when empty.
    std::function<double()> clock;
    /// Interface addresses to listen on; the address list of this computer when empty.
    std::function<std::vector<IpAddressInfo>()> addresses;
    /// Whether an address is one of this computer's; is_local_address when empty.
    std::function<bool(const std::string&)> is_local;
    /// Services kept at most, in all and from one sender (the source address of the datagrams):
    /// a flood of invented services from one host fills only its own share.
    std::size_t max_services = 4096;
    std::size_t max_services_per_sender = 256;
};

class BeaconBrowser {
public:
    using Clock = std::function<double()>; ///< seconds, monotonic
    using Options = BeaconBrowserOptions;

    static constexpr double kDefaultHeartbeatTimeout = 3.0;
    static constexpr double kDownloadHeartbeatTimeout = 8.0;
    static constexpr double kRemovedBlockSeconds = 0.5;
    static constexpr double kWaitSeconds = 0.1;
    static constexpr double kRefreshSeconds = 1.0;
    /// Services kept at most by default; a flood of invented services cannot grow the table
    /// beyond this.
    static constexpr std::size_t kMaxServices = 4096;

    /// The browser of the process; it follows the download activity (longer expiry while a
    /// download runs). Made on first use, never destroyed.
    static BeaconBrowser& instance();

    explicit BeaconBrowser(Options options = {});
    /// Stops and waits for both threads.
    ~BeaconBrowser();
    BeaconBrowser(const BeaconBrowser&) = delete;
    BeaconBrowser& operator=(const BeaconBrowser&) = delete;

    /// Adds `handler` for `service_type` (registration order kept), then calls its add_service
    /// for every service of that type already found, on the calling thread, before returning.
    /// The handler must stay alive until it is unregistered.
    void register_service_handler(const std::string& service_type, BeaconServiceListener* handler);
    /// Removes `handler` from every type. Once this returns the notifier is not inside it
    /// (unless called from the handler itself).
    void unregister_service_handler(BeaconServiceListener* handler);

    /// Starts the threads "BeaconBrowser" and "BeaconBrowserNotifier"; once per object.
    void start();
    /// Ends the loop (within 0.1 seconds) and waits for it; a stopped browser stays stopped.
    void stop();
    bool running() const { return m_running; }

    double heartbeat_timeout() const { return m_heartbeat_timeout; }
    /// Takes effect at the next expiry check, also while running.
    void set_heartbeat_timeout(double seconds) { m_heartbeat_timeout = seconds; }

    /// Makes this browser the one whose expiry the download activity lengthens to 8.0 seconds
    /// (and restores afterwards). When it goes away the process browser follows again.
    void follow_download_activity();
    /// The download hook: `active` true notes the expiry time and sets 8.0 seconds, false puts
    /// the noted value back.
    void on_download_activity(bool active);

    /// Copy of the found table (all types, or one).
    std::vector<ServiceInfo> found_services(const std::optional<std::string>& service_type = {}) const;
    /// Addresses that have a listening socket now.
    std::vector<std::string> listening_addresses() const;

private:
    enum class EventKind { Added, Removed };
    struct Event {
        EventKind kind;
        ServiceInfo service;
        std::uint64_t sequence;
    };
    struct HandlerEntry {
        BeaconServiceListener* handler;
        std::uint64_t sequence; ///< events queued before the registration are not delivered
    };
    struct AddressSocket {
        IpAddressInfo address;
        Socket socket;
    };

    void run();
    void notifier_loop();
    void refresh_sockets();
    std::optional<Socket> open_socket(const IpAddressInfo& address);
    void handle_datagram(const char* data, std::size_t size, bool truncated, double now,
                         const std::string& sender);
    bool local_filter_accepts(const ServiceInfo& service) const; // under m_mutex
    void expire(double now);
    void queue_event(EventKind kind, const ServiceInfo& service); // under m_mutex
    void log_bad_datagram(const std::string& what, double now);
    double now() const { return m_clock(); }

    Options m_options;
    Clock m_clock;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_started{false};
    std::atomic<double> m_heartbeat_timeout{kDefaultHeartbeatTimeout};

    // Tables and handler lists, shared with registering threads.
    mutable std::mutex m_mutex;
    struct Heard {
        double seen;        ///< last heard
        std::string sender; ///< source address of the first datagram
    };
    std::unordered_map<ServiceInfo, Heard, ServiceInfoHash> m_found;
    std::unordered_map<std::string, std::size_t> m_per_sender; ///< entries of m_found per sender
    // Announcers repeat the same bytes for each service three times a second: a datagram heard
    // before from the same sender, whose service is still in the table, only refreshes it and
    // is not parsed again. Keyed by sender and datagram; at most one entry per found service
    // counts (stale ones are dropped with the whole map when it grows past the table's cap).
    struct KnownDatagram {
        ServiceInfo service;
        Heard* heard;             ///< its entry in m_found while `generation` is current
        std::uint64_t generation; ///< m_table_generation when `heard` was taken
    };
    std::unordered_map<std::string, KnownDatagram> m_known_datagrams;
    std::uint64_t m_table_generation = 0; ///< moves when an entry of m_found or a handler goes
    std::string m_datagram_key;           // browser thread only: the key of the datagram in hand
    std::unordered_map<ServiceInfo, double, ServiceInfoHash> m_removed;
    std::map<std::string, std::vector<HandlerEntry>> m_handlers;
    std::uint64_t m_sequence = 0;

    // Delivery in progress, so that unregistering can wait for it.
    std::mutex m_delivery_mutex;
    std::condition_variable m_delivery_done;
    BeaconServiceListener* m_delivering = nullptr;
    std::thread::id m_notifier_id;

    toolkit::BlockingQueue<Event> m_events;

    // Browser thread only.
    std::vector<AddressSocket> m_sockets;
    std::map<std::string, std::string> m_open_failures;
    double m_last_refresh = 0;
    double m_last_expiry = 0;
    double m_last_expiry_steady = 0;
    double m_log_window = 0;
    int m_logged_in_window = 0;
    int m_suppressed_logs = 0;
    bool m_table_full_logged = false;
    std::unordered_map<std::string, bool> m_sender_full_logged;

    mutable std::mutex m_socket_list_mutex; // guards the copy listening_addresses() reads
    std::vector<std::string> m_socket_addresses;

    std::mutex m_download_mutex;
    std::optional<double> m_saved_timeout;

    std::mutex m_stop_mutex;
    std::thread m_thread;
    std::thread m_notifier;
    std::mutex m_notifier_end_mutex;
    std::condition_variable m_notifier_end;
    bool m_notifier_ended = false;
};

} // namespace net
