#include "control/firmware.h"

#include "control/hardware_changes_scanner.h"
#include "frame/log.h"
#include "sw_bundle/install_history.h"
#include "sw_bundle/pending_firmware.h"
#include "toolkit/critical_work.h"
#include "toolkit/process.h"
#include "toolkit/sha512.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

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
        note_failure(InstallError::NoDevice, "Firmware installation without a device");
        return false;
    }
    std::string file;
    if (m_local_file) {
        file = *m_local_file;
        // Verified when it was downloaded; checked again, since the folder outlived that run.
        std::string digest;
        try {
            digest = toolkit::file_sha512(file);
        } catch (const std::exception& e) {
            frame::e("Stored firmware", file, "unreadable:", e.what());
        }
        if (digest.empty() || !toolkit::digest_equals(digest, hash_sha512.value_or(""))) {
            note_failure(InstallError::DigestMismatch, "the stored firmware file " + file + " changed");
            ui.set_progress_label("FAIL: the stored firmware file changed");
            return false;
        }
    } else {
        // Agreed to (the installer records it before its checks too): should this run be killed
        // while the file is fetched, the next one resumes.
        sw_bundle::PendingFirmware agreed;
        agreed.serial = dev->serial;
        agreed.slug = slug_str.value_or("");
        agreed.version = version.str();
        agreed.sha512 = hash_sha512.value_or("");
        agreed.time = sw_bundle::utc_now_iso();
        sw_bundle::PendingFirmwareStore::launcher().agree(agreed);
        if (!download(ui)) {
            sw_bundle::PendingFirmwareStore::launcher().drop_agreed(dev->serial);
            return false;
        }
        file = stored_download();
    }
    // The file written is the one this run verified, read whole (every part parsed) before the
    // device is asked to leave its application: a bundle that cannot be written must not leave
    // the device in its boot loader.
    updater::FirmwareBundle bundle;
    try {
        if (file.empty())
            throw frame::KolvraneError("no firmware file was stored for " + to_string());
        bundle = updater::FirmwareBundle::read(file, m_options.update.limits);
    } catch (const std::exception& e) {
        frame::e("Firmware bundle", file, "cannot be used:", e.what());
        note_failure(InstallError::PackageUnreadable, e.what());
        ui.set_progress_label(std::string("FAIL: ") + e.what());
        sw_bundle::PendingFirmwareStore::launcher().drop_agreed(dev->serial);
        return false;
    }

    // From the restart on, an interrupted write leaves the device without working firmware.
    toolkit::CriticalWork critical("the firmware update of " + dev->serial);
    if (!critical.admitted()) {
        sw_bundle::PendingFirmwareStore::launcher().drop_agreed(dev->serial);
        note_failure(InstallError::Stopped, "the Launcher is ending");
        ui.set_progress_label("FAIL: the Launcher is ending");
        return false;
    }
    // Should the write be cut off, the device is repaired from this very file.
    sw_bundle::PendingFirmware pending;
    pending.serial = dev->serial;
    pending.slug = slug_str.value_or("");
    pending.version = version.str();
    pending.file = file;
    pending.sha512 = hash_sha512.value_or("");
    pending.time = sw_bundle::utc_now_iso();
    auto pending_store = sw_bundle::PendingFirmwareStore::launcher();
    pending_store.put(pending);
    // A write that ends here, well or not, has its own history record: only a run that never got
    // back (killed, the power gone) leaves the record unsettled. A failed one keeps it for the
    // repair.
    struct Settle {
        sw_bundle::PendingFirmwareStore& store;
        sw_bundle::PendingFirmware record;
        bool done = false;
        ~Settle() {
            if (done)
                return;
            record.settled = true;
            store.put(record);
        }
    } settle{pending_store, pending};
    std::shared_ptr<dev::RemoteDevice> target;
    try {
        dev->start();
        ui.start_progress();
        if (dev->mode == "app") {
            ui.set_progress_label("Restarting device");
            // The wait is in place before the device restarts: it may be back at once.
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::duration<double>(m_options.boot_wait_seconds);
            // Only its boot loader will do: the application coming back (the restart was not
            // taken) is not written to.
            target = wait_for_device(
                dev->serial, m_options.boot_wait_seconds,
                [&] {
                    dev->request("restart_boot");
                    HardwareChangesScanner::instance().start();
                },
                "boot");
            HardwareChangesScanner::instance().stop();
            if (!target) {
                frame::e("Device", dev->serial, "did not come back in boot mode within",
                         m_options.boot_wait_seconds, "seconds");
                note_failure(InstallError::BootModeTimeout, "no boot-mode announcement within " +
                                                                std::to_string(m_options.boot_wait_seconds) +
                                                                " s");
                ui.set_progress_label("FAIL: the device did not restart in boot mode");
                return false;
            }
            // The boot loader's service may refuse the first connections while it comes up: the
            // rest of the boot wait is for them.
            for (;;) {
                try {
                    target->start();
                    break;
                } catch (const std::exception& e) {
                    if (std::chrono::steady_clock::now() >= deadline)
                        throw;
                    frame::w("Device", dev->serial, "in boot mode not reachable yet:", e.what());
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                }
            }
        }
    } catch (...) {
        HardwareChangesScanner::instance().stop();
        const std::string why = frame::describe_current_exception();
        frame::e("Firmware installation failed:", why);
        note_failure(InstallError::DeviceUnreachable, why);
        ui.set_progress_label("FAIL: the device cannot be reached");
        return false;
    }
    bool ok = false;
    if (target) {
        m_device = target;
        ok = upload(*target, ui, bundle);
    } else {
        // Given in boot mode: written through as given, and kept only in a form that cannot dangle.
        m_device = dev->weak_from_this().lock();
        if (!m_device)
            m_device = std::make_shared<dev::RemoteDevice>(dev->info(), dev->app(), m_device_options);
        ok = upload(*dev, ui, bundle);
    }
    if (ok) {
        settle.done = true;
        pending_store.clear(dev->serial);
    } else
        note_failure(InstallError::FirmwareWriteFailed, "the boot loader did not take the firmware");
    return ok;
}

bool Firmware::upload(dev::RemoteDevice& device, DriskUpdateI& ui, const updater::FirmwareBundle& bundle) {
    // A device on this computer is fed over USB by this process: keep the transfer from
    // being starved by other programs.
    const bool local = device.is_local();
    const double old_priority = local ? toolkit::proc_priority() : -1;
    const int old_percent = static_cast<int>(std::lround(old_priority));
    if (local) {
        frame::i("Setting process priority to 100%. Old was " + std::to_string(old_percent) + "%");
        toolkit::proc_priority(100.0);
    }
    bool result = false;
    ui.disable_info();
    try {
        updater::DeviceUpdateProtocol protocol(device, ui, m_options.update);
        result = protocol.upload_bundle(bundle);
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
