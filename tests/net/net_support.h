#pragma once
// Helpers of the network tests: waiting with a deadline, a log file of the test's own,
// connected loopback socket pairs, a raw announcer on the loopback multicast group and a
// listener that records beacon events.
#include "frame/log.h"
#include "net/beacon_browser.h"
#include "net/service_info.h"
#include "net/socket.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace net_test {

using testsupport::LogCapture;
using testsupport::wait_until;

/// A connected TCP pair on 127.0.0.1 (an ephemeral port, outside the servers' range).
struct SocketPair {
    net::Socket client;
    net::Socket server;
};
inline SocketPair connected_pair() {
    net::Socket listener(net::AddressFamily::V4, net::SocketKind::Stream);
    listener.bind(net::make_address("127.0.0.1", 0));
    listener.listen(1);
    net::Socket client(net::AddressFamily::V4, net::SocketKind::Stream);
    auto address = listener.local_address();
    client.connect(address);
    auto accepted = listener.accept();
    return {std::move(client), std::move(accepted->first)};
}

/// Sends raw datagrams to the beacon group through the loopback interface.
class LoopbackAnnouncer {
public:
    /// `source`, when given, is the address the datagrams come from (any of 127.0.0.0/8).
    explicit LoopbackAnnouncer(int port = net::kBeaconPort, const std::string& source = {})
        : m_socket(net::AddressFamily::V4, net::SocketKind::Datagram),
          m_group(net::make_address(net::kBeaconGroupV4, port)) {
        if (!source.empty())
            m_socket.bind(net::make_address(source, 0));
        m_socket.set_multicast_loop(true);
        m_socket.set_multicast_hops(1);
        m_socket.set_multicast_interface_v4(net::make_address("127.0.0.1", 0));
    }
    void send(const std::string& datagram) { m_socket.send_to(datagram.data(), datagram.size(), m_group); }
    void send(const net::ServiceInfo& service) { send(service.to_datagram()); }

private:
    net::Socket m_socket;
    net::SocketAddress m_group;
};

/// Records add/remove events; waits for them with a deadline.
class RecordingListener : public net::BeaconServiceListener {
public:
    struct Event {
        bool added;
        net::ServiceInfo service;
    };
    void add_service(const net::ServiceInfo& s) override { record(true, s); }
    void remove_service(const net::ServiceInfo& s) override { record(false, s); }

    std::vector<Event> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    int count(bool added, const std::string& uuid) const {
        std::lock_guard lock(m_mutex);
        int n = 0;
        for (const auto& e : m_events)
            if (e.added == added && e.service.uuid == uuid)
                ++n;
        return n;
    }
    bool wait_count(bool added, const std::string& uuid, int n, double seconds = 10.0) const {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
            int c = 0;
            for (const auto& e : m_events)
                if (e.added == added && e.service.uuid == uuid)
                    ++c;
            return c >= n;
        });
    }

private:
    void record(bool added, const net::ServiceInfo& s) {
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back({added, s});
        }
        m_changed.notify_all();
    }
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Event> m_events;
};

/// A service of a type that only this test program uses, so that announcements of other
/// processes on the shared port never reach the test's handlers.
inline net::ServiceInfo test_service(const std::string& type, const std::string& ip = "127.0.0.1",
                                     int port = 4242) {
    net::ServiceInfo s;
    s.ip = ip;
    s.port = port;
    s.uuid = net::new_uuid();
    s.name = "svc-" + s.uuid.substr(0, 8);
    s.type = type;
    s.protocol = "TCP";
    s.properties = {{"serial_number", "1234567890123"}};
    s.interval_seconds = 0.333;
    return s;
}

inline std::string unique_type() {
    return "_kolvrane_test_" + net::new_uuid().substr(0, 8) + "._tcp.local.";
}

} // namespace net_test
