#pragma once
// What the admin service needs from the manager server's device side: the devices it serves,
// the clients connected to their services, and cutting off clients of other computers.
#include <string>
#include <vector>

namespace net {

class DeviceListener {
public:
    struct ServedDevice {
        std::string device_name;   ///< from the device's passport
        std::string serial_number; ///< from the device's passport
    };
    virtual ~DeviceListener() = default;
    virtual std::vector<ServedDevice> served_devices() const = 0;
    /// Peer addresses of the clients of every device service.
    virtual std::vector<std::string> client_addresses() const = 0;
    /// Every device service closes its clients from other computers.
    virtual void disconnect_non_local_clients() = 0;
};

} // namespace net
