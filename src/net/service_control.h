#pragma once
// What the admin service needs from the system service it runs in: the service-control
// operations of the manager server (Windows service, launchd daemon), supplied by its owner.
namespace net {

class ServiceControl {
public:
    virtual ~ServiceControl() = default;
    /// Whether the service starts with the system; false when that cannot be read.
    virtual bool get_server_service_autostart() = 0;
    virtual void set_server_service_autostart(bool autostart) = 0;
    virtual void stop_server_service() = 0;
    /// Ends the process so that the service manager starts it again.
    virtual void self_restart_server_service() = 0;
};

} // namespace net
