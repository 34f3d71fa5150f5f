#pragma once
// An effects package: plug-ins unpacked per version and put into the hosts' plug-in folders.
#include "control/sw_control.h"

namespace control {

class Effects : public SwControl {
public:
    /// `package_slug` names the folder "effects_<slug>".
    explicit Effects(const std::string& package_slug);

    toolkit::version version_installed(dev::RemoteDevice* dev = nullptr) override;
    bool requires_admin() override { return true; }
    platform::FolderOwner folder_owner() const override { return platform::FolderOwner::Administrators; }
    /// Download, then the plug-ins of the new version folder into the effect folders; the DAW
    /// plug-in package also prepares DAW mode when the system needs it (and then a reboot).
    bool install(dev::RemoteDevice* dev = nullptr, DriskUpdateI& ui = dummy_ui) override;
    /// Removes the plug-ins of the installed version and its folder; true with nothing installed.
    bool uninstall(DriskUpdateI& ui = dummy_ui) override;
};

} // namespace control
