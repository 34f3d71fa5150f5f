#pragma once
// A device's control panel: downloaded and unpacked per version, started with the device's
// serial number, found running in the process table.
#include "control/sw_control.h"

namespace control {

class Panel : public SwControl {
public:
    /// A 13-digit serial number, or the slug of a catalogue row; "Unknown device <text>" else.
    explicit Panel(const std::string& serial_or_slug);

    std::string device_slug;
    /// Empty when built from a slug.
    std::string serial_number;

    toolkit::version version_installed(dev::RemoteDevice* dev = nullptr) override;
    bool requires_admin() override { return false; }
    bool folder_is_shared() const override { return true; }
    bool install(dev::RemoteDevice* dev = nullptr, DriskUpdateI& ui = dummy_ui) override;
    /// The version of the first process started from the versions folder (with this serial
    /// number among its arguments when there is one); the zero version when none runs.
    toolkit::version version_running(dev::RemoteDevice* dev = nullptr) override;
    /// Starts the installed version. Windows: through the de-elevator; macOS: "open -n -a";
    /// elsewhere the first executable file of the version folder.
    void start(const std::vector<std::string>& args = {}, bool block = false) override;

    /// "--kfx-mode" or "--use-device" with the serial number (nothing without one), then `args`.
    std::vector<std::string> start_arguments(const std::vector<std::string>& args = {}) const;
};

} // namespace control
