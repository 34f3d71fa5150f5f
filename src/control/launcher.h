#pragma once
// The Launcher itself: a downloaded installer package that replaces the running program.
#include "control/sw_control.h"

namespace control {

class Launcher : public SwControl {
public:
    /// Only inside the Launcher process (`DEVICE_SLUG` "kolvranelauncher"). Creates the
    /// versions folder.
    Launcher();

    bool extract_download() const override { return false; }
    /// The running program's version (`CP_VERSION`).
    toolkit::version version_installed(dev::RemoteDevice* dev = nullptr) override;
    bool requires_admin() override { return true; }
    /// Downloaded by the user's own Launcher, next to its shared stores.
    bool folder_is_shared() const override { return true; }
    /// When the downloaded version differs from the running one, replaces this process by the
    /// system's installer with the downloaded package. Returns true when there was nothing to
    /// do; false when it comes back otherwise (no installer here, or the replacement failed: the
    /// download is then deleted).
    bool install(dev::RemoteDevice* dev = nullptr, DriskUpdateI& ui = dummy_ui) override;
};

} // namespace control
