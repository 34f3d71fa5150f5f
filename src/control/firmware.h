#pragma once
// The firmware of one device type: bundles stored per version as downloaded, written into a
// device through the boot loader. It listens to the beacon only to find the device again after
// asking it to restart in boot mode.
#include "control/sw_control.h"
#include "dev/service_awareness.h"
#include "updater/device_update_protocol.h"

#include <memory>
#include <optional>
#include <string>

namespace control {

struct FirmwareOptions {
    /// How long the device may take to be announced again in boot mode.
    double boot_wait_seconds = 60.0;
    updater::DeviceUpdateOptions update;
};

class Firmware : public SwControl, public dev::ServiceAwareness {
public:
    /// `device_slug` names the folder; `browser` is the process's beacon browser when null.
    explicit Firmware(const std::string& device_slug, net::BeaconBrowser* browser = nullptr,
                      FirmwareOptions options = {});
    /// Stops listening before anything of this object goes.
    ~Firmware() override;

    bool extract_download() const override { return false; }
    /// The version the device reports; the zero version (logged) when there is none to read.
    toolkit::version version_installed(dev::RemoteDevice* dev = nullptr) override;
    bool requires_admin() override { return false; }
    bool folder_is_shared() const override { return true; }
    /// Download, restart into boot mode when needed, and write the bundle into the device.
    bool install(dev::RemoteDevice* dev = nullptr, DriskUpdateI& ui = dummy_ui) override;

    /// The next installation writes `path` (a bundle this component's download verified earlier,
    /// in its versions folder) instead of downloading: the repair of a device left in its boot
    /// loader, also without the online service. Its SHA-512 must still be this record's.
    void use_verified_file(std::string path) { m_local_file = std::move(path); }

    /// The device the last installation wrote to (the boot-mode object after a restart). A
    /// device given in boot mode is shared when it is owned by a std::shared_ptr; otherwise
    /// this is a new, unstarted client of the same announcement.
    std::shared_ptr<dev::RemoteDevice> device() const { return m_device; }

protected:
    void device_found(const std::shared_ptr<dev::RemoteDevice>&) override {}
    void device_lost(const std::shared_ptr<dev::RemoteDevice>&) override {}

private:
    bool upload(dev::RemoteDevice& device, DriskUpdateI& ui, const updater::FirmwareBundle& bundle);

    FirmwareOptions m_options;
    std::shared_ptr<dev::RemoteDevice> m_device;
    std::optional<std::string> m_local_file;
};

} // namespace control
