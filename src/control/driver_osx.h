#pragma once
// The macOS Thunderbolt driver: a kernel extension installed by the script inside the
// installer application of a downloaded disk image.
#include "control/sw_control.h"

#include <filesystem>
#include <utility>

namespace control {

class DriverOSX : public SwControl {
public:
    DriverOSX();

    /// The installed kernel extension (a setting of the object so tests can point elsewhere).
    std::string kext_path = "/Library/Extensions/KolvraneUnifiedDriver.kext";

    bool extract_download() const override { return false; }
    /// "CFBundleShortVersionString" of the extension's Info.plist with ".0" appended; the zero
    /// version when it cannot be read.
    toolkit::version version_installed(dev::RemoteDevice* dev = nullptr) override;
    bool requires_admin() override { return true; }
    platform::FolderOwner folder_owner() const override { return platform::FolderOwner::Administrators; }
    bool install(dev::RemoteDevice* dev = nullptr, DriskUpdateI& ui = dummy_ui) override;
    bool uninstall(DriskUpdateI& ui = dummy_ui) override;

private:
    /// Runs a command and logs it with its output; a failure logs its error and gives none.
    std::optional<std::string> command(const std::string& program,
                                       const std::vector<std::string>& arguments) const;
    void run_installer(DriskUpdateI& ui);
};

inline constexpr const char* kDriverDaemonLabel = "com.kolvraneaudio.kolvranedriverdaemon";

/// Device and mount point of every volume directly below `root` in the output of hdiutil
/// ("attach" or "info": tab-separated lines of device, kind and mount point).
std::vector<std::pair<std::string, std::filesystem::path>> mounted_below(const std::string& hdiutil_output,
                                                                         const std::filesystem::path& root);

/// The text of a key's string in a property list; none when missing or unreadable.
std::optional<std::string> plist_string(const std::string& plist_text, const std::string& key);

} // namespace control
