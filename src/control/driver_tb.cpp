/*
 * Passes the driver work on to a DriverWin or DriverOSX that is chosen once, at construction, by
 * the running system.
 */
#include "control/driver_tb.h"

#include "control/driver_osx.h"
#include "control/driver_win.h"
#include "control/system_seams.h"
#include "toolkit/process.h"

namespace control {

namespace {

std::unique_ptr<SwControl> system_driver_for(platform::Os os) {
    switch (os) {
    case platform::Os::Windows:
        return std::make_unique<DriverWin>();
    case platform::Os::MacOS:
        return std::make_unique<DriverOSX>();
    default:
        // Thrown during construction, so a DriverTb that exists has a driver to forward to.
        throw toolkit::UnknownOsError();
    }
}

} // namespace

DriverTb::DriverTb(const std::optional<std::string>&)
    : SwControl("driver_tb", "panels"), m_driver(system_driver_for(seams()->os)) {
    needs_reboot = true;
}

void DriverTb::load_description(const Json& record) {
    // Both objects need the record: the inner driver downloads and installs by it, and the wrapper
    // answers for the inherited members it does not forward.
    m_driver->load_description(record);
    SwControl::load_description(record);
}

bool DriverTb::download(DriskUpdateI& ui) {
    return m_driver->download(ui);
}

toolkit::version DriverTb::version_installed(dev::RemoteDevice* dev) {
    return m_driver->version_installed(dev);
}

bool DriverTb::install(dev::RemoteDevice* dev, DriskUpdateI& ui) {
    return m_driver->install(dev, ui);
}

bool DriverTb::uninstall(DriskUpdateI& ui) {
    return m_driver->uninstall(ui);
}

} // namespace control
