#pragma once
// The Thunderbolt driver of the running system: the macOS kernel extension or the Windows
// driver package. Other systems have none ("Running on Unknown OS").
#include "control/sw_control.h"

#include <memory>

namespace control {

class DriverTb : public SwControl {
public:
    /// A target given in a record is ignored.
    explicit DriverTb(const std::optional<std::string>& ignored = std::nullopt);

    bool extract_download() const override { return false; }
    void load_description(const Json& record) override;
    bool download(DriskUpdateI& ui = dummy_ui) override;
    toolkit::version version_installed(dev::RemoteDevice* dev = nullptr) override;
    bool requires_admin() override { return true; }
    platform::FolderOwner folder_owner() const override { return platform::FolderOwner::Administrators; }
    bool install(dev::RemoteDevice* dev = nullptr, DriskUpdateI& ui = dummy_ui) override;
    bool uninstall(DriskUpdateI& ui = dummy_ui) override;

    /// The system's own driver component.
    SwControl& system_driver() { return *m_driver; }

private:
    std::unique_ptr<SwControl> m_driver;
};

} // namespace control
