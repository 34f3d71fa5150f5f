/*
 * Adapts a sw_bundle::ServiceControl to the net::ServiceControl interface by handing each call
 * straight on to the one object it owns.
 */
#pragma once
// The admin service's view of the manager server's system service.
#include "net/service_control.h"
#include "sw_bundle/service_control.h"

#include <memory>

namespace sw_bundle {

class AdminServiceControl : public net::ServiceControl {
public:
    // Takes ownership of control. It must not be null, because the methods use it unchecked;
    // without an argument, make_service_control supplies it.
    explicit AdminServiceControl(std::unique_ptr<sw_bundle::ServiceControl> control = make_service_control())
        : m_control(std::move(control)) {}
    bool get_server_service_autostart() override { return m_control->get_server_service_autostart(); }
    void set_server_service_autostart(bool autostart) override {
        m_control->set_server_service_autostart(autostart);
    }
    void stop_server_service() override { m_control->stop_server_service(); }
    void self_restart_server_service() override { m_control->self_restart_server_service(); }

private:
    std::unique_ptr<sw_bundle::ServiceControl> m_control;
};

} // namespace sw_bundle
