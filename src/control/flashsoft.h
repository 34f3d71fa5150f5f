#pragma once
// Software of the production flash station, unpacked per version for the flash window.
#include "control/sw_control.h"

namespace control {

class Flashsoft : public SwControl {
public:
    /// `folder_name` below the shared data folder. Creates the versions folder.
    explicit Flashsoft(const std::string& folder_name);

    toolkit::version version_installed(dev::RemoteDevice* dev = nullptr) override;
    bool requires_admin() override { return true; }
    platform::FolderOwner folder_owner() const override { return platform::FolderOwner::Administrators; }
    bool install(dev::RemoteDevice* dev = nullptr, DriskUpdateI& ui = dummy_ui) override;
};

} // namespace control
