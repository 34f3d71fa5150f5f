#pragma once
// Windows drivers: the Thunderbolt driver (no device slug) and the USB driver of one device
// type. Installed by the driver's setup program or MSI package; removed through the uninstall
// registry, the ASIO and driver-store keys, or the USB driver's own uninstaller.
#include "control/sw_control.h"

#include <map>

namespace control {

class DriverWin : public SwControl {
public:
    /// Thunderbolt without a device slug; the USB driver of `device_slug` with one.
    explicit DriverWin(const std::optional<std::string>& device_slug = std::nullopt);

    std::optional<std::string> device_slug;
    /// How long the USB uninstall waits for the uninstaller's child to appear, and then to end.
    double uninstall_wait_seconds = 600.0;

    bool extract_download() const override { return false; }
    /// The lowest downloaded version (normally the only one), or the zero version.
    toolkit::version version_installed(dev::RemoteDevice* dev = nullptr) override;
    bool requires_admin() override { return true; }
    platform::FolderOwner folder_owner() const override { return platform::FolderOwner::Administrators; }
    /// A USB driver's versions live in the device's folder, beside its control panel's stores.
    bool folder_is_shared() const override { return device_slug.has_value(); }
    bool install(dev::RemoteDevice* dev = nullptr, DriskUpdateI& ui = dummy_ui) override;
    bool uninstall(DriskUpdateI& ui = dummy_ui) override;

    /// Device slug to installed USB driver folder, rebuilt when older than one second.
    std::map<std::string, std::string> folder_names() const;
    /// Where the USB drivers are installed ("Program Files\\Kolvrane Audio" on the system drive).
    std::string usb_driver_root() const;

private:
    /// The uninstall, sparing the version folder of `keep` when one is given.
    bool uninstall_keeping(const std::optional<toolkit::version>& keep, DriskUpdateI& ui);
    bool uninstall_thunderbolt(const std::optional<toolkit::version>& keep);
    bool uninstall_usb(DriskUpdateI& ui, const std::optional<toolkit::version>& keep);
    void remove_versions_folder(const std::optional<toolkit::version>& keep) const;
};

/// The Thunderbolt uninstall entry's display name.
inline constexpr const char* kThunderboltDisplayName = "Kolvrane Audio Thunderbolt";
/// Below this version the Thunderbolt uninstall also cleans the driver store.
inline constexpr const char* kDriverStoreCleanBelow = "1.4.7.147";

/// Forgets the USB driver folder index (tests).
void forget_usb_folder_index();

} // namespace control
