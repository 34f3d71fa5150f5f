/*
 * One thread repeats a round: it waits, matches its sockets to the current interface addresses,
 * then sends each stored datagram from the socket whose address equals the service's ip. Callers
 * on other threads change just the announced set, under m_mutex, and the loop works on a copy of
 * it. The sockets belong to the loop and need no lock.
 */
#include "net/beacon_server.h"

#include "frame/log.h"
#include "frame/threads.h"
#include "net/address_book.h"

#include <algorithm>
#include <chrono>

namespace net {

BeaconServer::BeaconServer(Options options) : m_options(std::move(options)) {}

BeaconServer::~BeaconServer() {
    stop();
}

void BeaconServer::add_announce(const ServiceInfo& service) {
    // Built once, so later rounds repeat these bytes; a changed property is sent after another
    // add_announce.
    std::string datagram = service.to_datagram();
    std::lock_guard lock(m_mutex);
    // emplace leaves an equal key as it is, so without this erase the old datagram would stay.
    m_announces.erase(service);
    m_announces.emplace(service, std::move(datagram));
}

void BeaconServer::delete_announce(const ServiceInfo& service) {
    std::lock_guard lock(m_mutex);
    m_announces.erase(service);
}

std::vector<ServiceInfo> BeaconServer::announces() const {
    std::lock_guard lock(m_mutex);
    std::vector<ServiceInfo> out;
    for (const auto& [service, datagram] : m_announces)
        out.push_back(service);
    return out;
}

void BeaconServer::start() {
    // The flag is never reset, so a start after stop does nothing.
    if (m_started.exchange(true))
        return;
    m_running = true;
    m_thread = frame::start_thread("BeaconServer", [this] { run(); });
}

void BeaconServer::stop() {
    {
        // Changed under the wake mutex, so it cannot fall between the loop's check and its sleep,
        // where the notify would be lost.
        std::lock_guard lock(m_wake_mutex);
        m_running = false;
    }
    m_wake.notify_all();
    std::lock_guard lock(m_stop_mutex);
    // A stop called on the loop's own thread must not join itself.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

std::optional<Socket> BeaconServer::open_socket(const IpAddressInfo& address) {
    try {
        Socket s(address.family(), SocketKind::Datagram);
        s.set_reuse(platform::ReuseMode::Shared);
        s.set_multicast_loop(true);
        s.set_multicast_hops(1);
        if (address.is_v6())
            s.set_multicast_interface_v6(address.ifindex().value_or(0));
        else
            s.set_multicast_interface_v4(address.get_addrinfo(0));
        s.set_nonblocking(true);
        m_open_failures.erase(address.ip());
        return s;
    } catch (const SocketError& e) {
        auto& last = m_open_failures[address.ip()];
        // An address failing the same way in each round is logged once; a success erases the
        // entry, so a later failure shows again.
        if (last != e.what())
            frame::e("Can't advertise on", address.ip(), e.what());
        last = e.what();
        return std::nullopt;
    }
}

void BeaconServer::refresh_sockets() {
    std::vector<IpAddressInfo> addresses =
        m_options.addresses ? m_options.addresses() : get_all_address_info();
    std::erase_if(m_sockets, [&](const AddressSocket& s) {
        return std::find(addresses.begin(), addresses.end(), s.address) == addresses.end();
    });
    for (const IpAddressInfo& address : addresses) {
        const bool open = std::any_of(m_sockets.begin(), m_sockets.end(),
                                      [&](const AddressSocket& s) { return s.address == address; });
        if (!open)
            if (auto socket = open_socket(address))
                m_sockets.push_back({address, std::move(*socket)});
    }
}

void BeaconServer::run() {
    const auto group_v4 = make_address(kBeaconGroupV4, m_options.port);
    const auto group_v6 = make_address(kBeaconGroupV6, m_options.port);
    const auto pause = std::chrono::duration<double>(m_options.interval_seconds);
    while (m_running) {
        {
            std::unique_lock lock(m_wake_mutex);
            // The first round comes after one pause; a stop made earlier ends the wait at once.
            m_wake.wait_for(lock, pause, [this] { return !m_running; });
        }
        if (!m_running)
            break;
        try {
            refresh_sockets();
            std::vector<std::pair<std::string, std::string>> copy; // ip, datagram
            {
                // Copied so that no send runs while add_announce waits for the lock.
                std::lock_guard lock(m_mutex);
                for (const auto& [service, datagram] : m_announces)
                    copy.emplace_back(service.ip, datagram);
            }
            for (AddressSocket& s : m_sockets) {
                const auto& group = s.address.is_v6() ? group_v6 : group_v4;
                for (const auto& [ip, datagram] : copy) {
                    if (!(s.address == ip))
                        continue;
                    try {
                        s.socket.send_to(datagram.data(), datagram.size(), group);
                    } catch (const SocketError&) {
                        // an interface without a multicast route; the next round tries again
                    }
                }
            }
        } catch (...) {
            // The thread survives a failed round and tries again after the next pause.
            frame::e("Exception in BeaconServer", frame::describe_current_exception());
        }
    }
    m_sockets.clear();
}

} // namespace net
