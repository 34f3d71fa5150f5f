/*
 * Writes a downloaded bundle into a device and remembers the object it wrote to. install
 * downloads, picks the file and, for a device in app mode, requests a restart and waits for its
 * serial to be announced again; upload then runs the update protocol. The wait decides which
 * object is written: the rediscovered one, or the caller's own when no restart was needed. Once
 * the device is contacted, failures are logged and returned as false.
 */
#include "control/firmware.h"

#include "control/hardware_changes_scanner.h"
#include "frame/log.h"
#include "toolkit/process.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace fs = std::filesystem;

namespace control {

namespace {
constexpr bool kDeferRegistration = true;
} // namespace

Firmware::Firmware(const std::string& device_slug, net::BeaconBrowser* browser, FirmwareOptions options)
    : SwControl(checked_folder_name(device_slug, "Firmware"), "firmware"),
      ServiceAwareness(net::CONTROL_SERVICE_TYPE, browser, kDeferRegistration),
      m_options(std::move(options)) {
    // Only now: the browser calls this object's overrides, at once and from its own thread.
    register_with_browser();
}

Firmware::~Firmware() {
    unregister_from_browser();
}

// A missing device and an exception from the version constructor take the same path: both are
// caught here, so callers test for the zero version instead of catching.
toolkit::version Firmware::version_installed(dev::RemoteDevice* dev) {
    try {
        if (!dev)
            throw frame::KolvraneError("no device to read the firmware version from");
        return toolkit::version(dev->firmware);
    } catch (const std::exception& e) {
        frame::e("Firmware version of", dev ? dev->to_string() : std::string("no device"),
                 "unknown:", e.what());
        return toolkit::version();
    }
}

bool Firmware::install(dev::RemoteDevice* dev, DriskUpdateI& ui) {
    if (!dev) {
        frame::e("Firmware installation without a device");
        return false;
    }
    if (!download(ui))
        return false;
    // The bundle is the first file of the highest downloaded version.
    std::string file;
    {
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(version_folder(version_downloaded()), ec))
            if (entry.is_regular_file())
                files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        // Also true when the folder cannot be read: the error code overload then yields no entries
        // instead of throwing.
        if (files.empty()) {
            frame::e("No firmware file in", version_folder(version_downloaded()));
            ui.set_progress_label("FAIL: no firmware file");
            return false;
        }
        file = files.front().string();
    }

    std::shared_ptr<dev::RemoteDevice> target;
    try {
        dev->start();
        ui.start_progress();
        // Outside app mode target stays null, which sends the code below to the caller's own
        // device.
        if (dev->mode == "app") {
            ui.set_progress_label("Restarting device");
            // The wait is in place before the device restarts: it may be back at once.
            target = wait_for_device(dev->serial, m_options.boot_wait_seconds, [&] {
                dev->request("restart_boot");
                HardwareChangesScanner::instance().start();
            });
            HardwareChangesScanner::instance().stop();
            if (!target) {
                frame::e("Device", dev->serial, "did not come back in boot mode within",
                         m_options.boot_wait_seconds, "seconds");
                ui.set_progress_label("FAIL: the device did not restart in boot mode");
                return false;
            }
            target->start();
        }
    } catch (...) {
        // The request or the wait may throw while the scanner runs. Stopping one that never
        // started does no harm, so exceptions from before the start can pass here too.
        HardwareChangesScanner::instance().stop();
        frame::e("Firmware installation failed:", frame::describe_current_exception());
        ui.set_progress_label("FAIL: the device cannot be reached");
        return false;
    }
    if (target) {
        m_device = target;
        return upload(*target, ui, file);
    }
    // Given in boot mode: written through as given, and kept only in a form that cannot dangle.
    m_device = dev->weak_from_this().lock();
    if (!m_device)
        m_device = std::make_shared<dev::RemoteDevice>(dev->info(), dev->app(), m_device_options);
    return upload(*dev, ui, file);
}

bool Firmware::upload(dev::RemoteDevice& device, DriskUpdateI& ui, const std::string& file) {
    // A device on this computer is fed over USB by this process: keep the transfer from
    // being starved by other programs.
    const bool local = device.is_local();
    // -1 marks a priority that is not to be restored; for a remote device the process priority is
    // left alone.
    const double old_priority = local ? toolkit::proc_priority() : -1;
    // Rounded for the log only: an old priority of 49.6 is shown as 50 but restored as 49.6.
    const int old_percent = static_cast<int>(std::lround(old_priority));
    if (local) {
        frame::i("Setting process priority to 100%. Old was " + std::to_string(old_percent) + "%");
        toolkit::proc_priority(100.0);
    }
    bool result = false;
    ui.disable_info();
    // Caught here rather than passed on, because enable_info and the old priority must follow
    // whether the upload returns or throws.
    try {
        updater::DeviceUpdateProtocol protocol(device, ui, m_options.update);
        result = protocol.upload_bundle(file);
    } catch (...) {
        frame::e("Firmware upload failed:", frame::describe_current_exception());
        result = false;
    }
    ui.enable_info();
    if (local) {
        frame::i("Setting process priority to " + std::to_string(old_percent) + "%");
        if (old_priority >= 0)
            toolkit::proc_priority(old_priority);
    }
    return result;
}

} // namespace control
