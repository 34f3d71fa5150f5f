#pragma once
// A server base that keeps its announcements in a BeaconServer in step with its listening
// sockets: after every interface refresh it adds what is new and deletes what is gone, and at
// shutdown it deletes all of them.
#include "net/beacon_server.h"
#include "net/multi_interface_server.h"
#include "net/service_info.h"

#include <mutex>
#include <string>
#include <vector>

namespace net {

class BeaconAwareMultiInterfaceServer : public MultiInterfaceServer {
public:
    BeaconAwareMultiInterfaceServer(BeaconServer& beacon, std::string name = "MultiInterfaceServer",
                                    SocketKind kind = SocketKind::Stream, int port = 0, Options options = {});
    /// Subclasses stop and join in their own destructor, before their part goes away.
    ~BeaconAwareMultiInterfaceServer() override;

    /// One announcement per current listening socket.
    virtual std::vector<ServiceInfo> get_beacon_announces() const = 0;
    /// Their text forms, one per line.
    virtual std::string get_announce() const;

    /// The announcements now in the beacon.
    std::vector<ServiceInfo> announced() const;

protected:
    void on_interfaces_refreshed() override;
    void on_shutdown() override;
    BeaconServer& beacon() { return m_beacon; }

private:
    BeaconServer& m_beacon;
    mutable std::mutex m_mutex;
    bool m_announced = false;
    std::vector<ServiceInfo> m_previous;
};

} // namespace net
