/*
 * Compares the announcements the subclass builds now with those remembered from the previous
 * refresh, and tells the beacon what to add and delete. The base server drives it through
 * on_interfaces_refreshed and on_shutdown. m_mutex guards the remembered list, which announced()
 * copies out for callers.
 */
#include "net/beacon_aware_multi_interface_server.h"

#include "frame/log.h"

#include <algorithm>

namespace net {

BeaconAwareMultiInterfaceServer::BeaconAwareMultiInterfaceServer(BeaconServer& beacon, std::string name,
                                                                 SocketKind kind, int port, Options options)
    : MultiInterfaceServer(std::move(name), kind, port, std::move(options)), m_beacon(beacon) {}

BeaconAwareMultiInterfaceServer::~BeaconAwareMultiInterfaceServer() {
    // Inside this destructor virtual calls no longer reach the subclass, so its own stop() must
    // have run already.
    stop();
    join();
}

std::string BeaconAwareMultiInterfaceServer::get_announce() const {
    std::string text;
    for (const ServiceInfo& s : get_beacon_announces())
        text += (text.empty() ? "" : "\n") + s.to_string();
    return text;
}

std::vector<ServiceInfo> BeaconAwareMultiInterfaceServer::announced() const {
    std::lock_guard lock(m_mutex);
    return m_previous;
}

void BeaconAwareMultiInterfaceServer::on_interfaces_refreshed() {
    std::lock_guard lock(m_mutex);
    std::vector<ServiceInfo> current = get_beacon_announces();
    if (!m_announced) {
        for (const ServiceInfo& s : current)
            m_beacon.add_announce(s);
        m_announced = true;
    }
    if (current.empty())
        return; // keep the previous ones rather than vanish during a brief gap
    auto contains = [](const std::vector<ServiceInfo>& list, const ServiceInfo& s) {
        return std::find(list.begin(), list.end(), s) != list.end();
    };
    // With A and B remembered and B and C current, A is deleted here, C is added below and B stays
    // untouched.
    for (const ServiceInfo& s : m_previous) {
        if (!contains(current, s)) {
            frame::i("Remove announce: " + s.to_string());
            m_beacon.delete_announce(s);
        }
    }
    for (const ServiceInfo& s : current) {
        if (!contains(m_previous, s)) {
            frame::i("Add announce: " + s.to_string());
            m_beacon.add_announce(s);
        }
    }
    m_previous = std::move(current);
}

void BeaconAwareMultiInterfaceServer::on_shutdown() {
    std::lock_guard lock(m_mutex);
    for (const ServiceInfo& s : m_previous) {
        frame::i("Remove announce: " + s.to_string());
        m_beacon.delete_announce(s);
    }
    // Once cleared, a second shutdown finds nothing to delete.
    m_previous.clear();
}

} // namespace net
