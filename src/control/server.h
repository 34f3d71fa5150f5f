#pragma once
// The device manager server: downloaded per version and run as a system service.
#include "control/sw_control.h"

#include <functional>

namespace control {

class Server : public SwControl {
public:
    Server();

    toolkit::version version_installed(dev::RemoteDevice* dev = nullptr) override;
    toolkit::version version_running(dev::RemoteDevice* dev = nullptr) override;
    bool requires_admin() override { return true; }
    platform::FolderOwner folder_owner() const override { return platform::FolderOwner::Administrators; }
    /// Installs the service from the installed version when it is missing, then starts it.
    void start(const std::vector<std::string>& args = {}, bool block = false) override;
    /// Replaces the service by this version, with the server monitor suspended meanwhile.
    bool install(dev::RemoteDevice* dev = nullptr, DriskUpdateI& ui = dummy_ui) override;
    bool uninstall(DriskUpdateI& ui = dummy_ui) override;
};

/// The main window's server monitor: paused while a server is being installed. Both default to
/// doing nothing.
void set_server_monitor_hooks(std::function<void()> suspend, std::function<void()> resume);

} // namespace control
