#pragma once
// The beacon's announcing side: sends the datagram of every announced service on every
// interface address that matches the service's address, three times a second, to the group of
// that address's family. TTL 1, so announcements stay on the local link.
#include "net/ip_address_info.h"
#include "net/service_info.h"
#include "net/socket.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace net {

/// Pause between two rounds of announcements.
inline constexpr double kAnnounceInterval = 0.333;

struct BeaconServerOptions {
    int port = beacon_port();
    double interval_seconds = kAnnounceInterval;
    /// Interface addresses to announce on; the address list of this computer when empty.
    std::function<std::vector<IpAddressInfo>()> addresses;
};

class BeaconServer {
public:
    using Options = BeaconServerOptions;

    explicit BeaconServer(Options options = {});
    ~BeaconServer();
    BeaconServer(const BeaconServer&) = delete;
    BeaconServer& operator=(const BeaconServer&) = delete;

    /// Adds the service to the announced set (replacing an equal one, properties included).
    void add_announce(const ServiceInfo& service);
    /// Removes it; an absent service is no error.
    void delete_announce(const ServiceInfo& service);
    std::vector<ServiceInfo> announces() const;

    /// Starts the thread "BeaconServer"; once per object.
    void start();
    /// Ends the loop (a pause in progress is cut short) and waits for it.
    void stop();
    bool running() const { return m_running; }

private:
    struct AddressSocket {
        IpAddressInfo address;
        Socket socket;
    };
    void run();
    void refresh_sockets();
    std::optional<Socket> open_socket(const IpAddressInfo& address);

    Options m_options;
    mutable std::recursive_mutex m_mutex;                                      // the announced set
    std::unordered_map<ServiceInfo, std::string, ServiceInfoHash> m_announces; // service -> datagram

    std::atomic<bool> m_running{false};
    std::atomic<bool> m_started{false};
    std::mutex m_wake_mutex;
    std::condition_variable m_wake;
    std::mutex m_stop_mutex;
    std::thread m_thread;

    // Thread only.
    std::vector<AddressSocket> m_sockets;
    std::map<std::string, std::string> m_open_failures;
};

} // namespace net
