// A device that comes up in its boot loader did not finish a firmware update (the Launcher was
// killed, the power or the connection went): its firmware is written again without a question,
// since it cannot work as it is, from the file verified for the interrupted write, or else from
// the newest verified firmware of its type on this computer (neither needs the online service),
// or else from the firmware the online service offers for it.
#include "control/component_registry.h"
#include "control/firmware.h"
#include "dev/device_catalog.h"
#include "dev/remote_device.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "launcher/device_row.h"
#include "launcher/firmware_preflight.h"
#include "launcher/main_dialog.h"
#include "sw_bundle/install_history.h"
#include "sw_bundle/pending_firmware.h"
#include "toolkit/sha512.h"
#include "toolkit/worker.h"
#include "updater/firmware_bundle.h"

#include <QString>

#include <filesystem>

namespace fs = std::filesystem;

namespace launcher {

namespace {

// How often one device is repaired without being asked in one run: a device that keeps failing
// is left to the user's Update.
constexpr int kAutomaticRepairs = 2;

// A plain file inside `folder` (no link on the way out of it).
bool inside(const std::string& file, const std::string& folder) {
    std::error_code ec;
    if (fs::is_symlink(file, ec) || !fs::is_regular_file(fs::symlink_status(file, ec)))
        return false;
    const auto real = fs::weakly_canonical(file, ec).string();
    const auto base = fs::weakly_canonical(folder, ec).string();
    return !ec && real.size() > base.size() + 1 && real.compare(0, base.size(), base) == 0 &&
           (real[base.size()] == '/' || real[base.size()] == '\\');
}

} // namespace

void MainDialog::settle_interrupted_firmware() {
    auto store = sw_bundle::PendingFirmwareStore::launcher();
    for (auto pending : store.all()) {
        if (pending.settled)
            continue;
        // No update runs before the window is shown: a write still marked began in an earlier run.
        sw_bundle::InstallRecord record;
        record.time = sw_bundle::utc_now_iso();
        record.type = "firmware";
        record.slug = pending.slug;
        record.version_after = pending.version;
        record.device = pending.serial;
        record.result = sw_bundle::kResultInterrupted;
        record.error = "The firmware update that began " + pending.time + " did not end";
        record.code = sw_bundle::error_code_name(sw_bundle::InstallError::FirmwareWriteFailed);
        sw_bundle::InstallHistory::launcher().append(record);
        pending.settled = true;
        store.put(pending);
    }
}

std::optional<std::string> MainDialog::resume_version(const std::string& serial) const {
    const auto device = shown_device(serial);
    if (!device || device->mode != "app")
        return std::nullopt;
    const auto pending = sw_bundle::PendingFirmwareStore::launcher().get(serial);
    if (!pending || pending->version == device->firmware || !toolkit::version::valid(pending->version))
        return std::nullopt;
    return pending->version;
}

std::optional<update::SelectionEntry> MainDialog::repair_entry(const std::string& serial, platform::Os os,
                                                               bool resume) {
    try {
        const dev::DeviceInfo& info = dev::get_device_info(serial);
        auto component = control::make_component("firmware", info.slug, os);
        auto* firmware = dynamic_cast<control::Firmware*>(component.get());
        if (!firmware)
            return std::nullopt;
        std::string file, sha512, version;
        if (const auto pending = sw_bundle::PendingFirmwareStore::launcher().get(serial)) {
            if (inside(pending->file, firmware->versions_folder) &&
                toolkit::version::valid(pending->version)) {
                file = pending->file;
                sha512 = pending->sha512;
                version = pending->version;
            } else if (pending->phase != sw_bundle::PendingFirmware::kPhaseDownload) {
                frame::w("The pending firmware of", serial,
                         "names no file of its versions folder:", pending->file);
            }
        }
        // A device that still runs its application resumes the very update it was given, or none.
        const auto versions = resume ? std::vector<toolkit::version>{} : firmware->versions_downloaded();
        for (auto v = versions.rbegin(); file.empty() && v != versions.rend(); ++v) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(firmware->version_folder(*v), ec)) {
                const std::string path = entry.path().string();
                if (!inside(path, firmware->versions_folder))
                    continue;
                try {
                    updater::FirmwareBundle::read(path);
                    file = path;
                    sha512 = toolkit::file_sha512(path);
                    version = v->str();
                    break;
                } catch (const std::exception& ex) {
                    frame::i("Not a firmware bundle:", path, ex.what());
                }
            }
        }
        if (file.empty()) {
            frame::w("No verified firmware of", info.slug, "on this computer to repair", serial,
                     "with: the online service's offer is written when it answers");
            return std::nullopt;
        }
        component->load_description(Json{{"name", info.name + " Firmware"},
                                         {"slug", "firmware-" + info.slug},
                                         {"version", version},
                                         {"url", ""},
                                         {"hash_sha512", sha512},
                                         {"changes", ""}});
        firmware->use_verified_file(file);
        auto bundle =
            sw_bundle::BundleOfVersions::from_data(Json{{"slug_str", info.slug},
                                                        {"name", info.name},
                                                        {"description", info.name + " firmware repair"},
                                                        {"versions", Json::array()},
                                                        {"changelist", ""}});
        sw_bundle::BundleOfComponents repair(toolkit::version(version), Json::array());
        repair.components.push_back(std::move(component));
        bundle.versions.push_back(std::move(repair));
        return update::SelectionEntry::for_device(serial, std::move(bundle));
    } catch (const std::exception& ex) {
        frame::e("No repair for", serial + ":", ex.what());
        return std::nullopt;
    }
}

std::optional<update::SelectionEntry> MainDialog::offered_repair(const std::string& serial,
                                                                 const std::optional<std::string>& only) {
    for (DeviceRow* row : device_rows()) {
        if (!row->device() || row->device()->serial != serial || !row->bundle ||
            row->bundle->versions.empty())
            continue;
        try {
            auto bundle = row->bundle->copy();
            const auto latest = bundle.version_latest();
            // The firmware inside a bundle version may carry a version of its own.
            const auto unwanted = [&](const sw_bundle::BundleOfComponents& bc) {
                if (!only)
                    return bc.version != latest;
                for (const auto& c : bc.components)
                    if (c->type.value_or("") == "firmware" && c->version.str() == *only)
                        return false;
                return true;
            };
            std::erase_if(bundle.versions, unwanted);
            if (bundle.versions.size() > 1)
                bundle.versions.erase(bundle.versions.begin() + 1, bundle.versions.end());
            if (bundle.versions.empty())
                return std::nullopt;
            // Only the firmware: the rest of the bundle waits for the user's Update.
            std::erase_if(bundle.versions.front().components,
                          [](const auto& c) { return c->type.value_or("") != "firmware"; });
            if (bundle.versions.front().components.empty())
                return std::nullopt;
            return update::SelectionEntry::for_device(serial, std::move(bundle));
        } catch (const std::exception& ex) {
            frame::e("No offered firmware for", serial + ":", ex.what());
        }
    }
    return std::nullopt;
}

bool MainDialog::repair_due(const std::string& serial) {
    if (closing || m_update_alive || update::installation_running() || _add_drivers_running)
        return false; // the end of that installation looks again
    const auto device = shown_device(serial);
    if (!device || (device->mode != "boot" && !resume_version(serial)))
        return false;
    if (m_repair_attempts[serial] >= kAutomaticRepairs) {
        frame::w("Device", serial, "did not take its firmware after", m_repair_attempts[serial],
                 "automatic writes: its row's Update writes it again");
        return false;
    }
    return true;
}

void MainDialog::consider_repair(const std::string& serial, bool announced) {
    // After an installation only a write that did not end counts: a device that took its
    // firmware is on its way back into its application, and its row says so meanwhile.
    if (!announced && !sw_bundle::PendingFirmwareStore::launcher().get(serial)) {
        const auto device = shown_device(serial);
        if (device && device->mode == "boot" && m_restarting.insert(serial).second) {
            refresh_row_of(serial);
            QTimer::singleShot(m_options.repair_grace_ms, this, [this, serial] {
                m_restarting.erase(serial);
                refresh_row_of(serial);
            });
        }
        return;
    }
    if (!repair_due(serial) || !m_repair_waiting.insert(serial).second)
        return;
    // The device must stay in its boot loader a moment: one that restarts passes through it.
    refresh_row_of(serial);
    QTimer::singleShot(m_options.repair_grace_ms, this, [this, serial] {
        m_repair_waiting.erase(serial);
        repair_now(serial);
    });
}

void MainDialog::repair_now(const std::string& serial) {
    if (!repair_due(serial) || !m_repair_waiting.insert(serial).second)
        return;
    // Finding the file reads bundles and digests them: not on the UI thread. The offer is the
    // last resort: a file verified on this computer needs no download.
    const platform::Os os = m_options.os;
    const auto resume = resume_version(serial);
    auto offered = std::make_shared<std::optional<update::SelectionEntry>>(offered_repair(serial, resume));
    toolkit::run_then(
        "Repair_Check",
        [serial, os, offered, resume = resume.has_value()] {
            auto entry = repair_entry(serial, os, resume);
            if (!entry && *offered) {
                frame::i("Device", serial, "is repaired with the firmware the online service offers");
                entry = std::move(*offered);
            }
            return entry;
        },
        this,
        [this, serial](std::optional<update::SelectionEntry> entry) {
            m_repair_waiting.erase(serial);
            if (entry && repair_due(serial))
                start_repair(serial, std::move(*entry));
            refresh_row_of(serial);
        });
}

void MainDialog::start_repair(const std::string& serial, update::SelectionEntry entry) {
    ++m_repair_attempts[serial];
    m_repairing = serial;
    const auto resume = resume_version(serial);
    const std::string label = QString::fromStdString(device_label(serial)).toHtmlEscaped().toStdString();
    {
        std::lock_guard lock(m_notes_lock);
        if (resume) {
            frame::w("Device", serial, "runs its application, but its update to", *resume,
                     "was cut off: it resumes");
            m_update_notes.push_back("<b>" + label + "</b>: its firmware update to " + *resume +
                                     " was cut off and resumes now; keep it connected.");
        } else {
            frame::w("Device", serial, "is in its boot loader: its firmware is written again");
            m_update_notes.push_back("<b>" + label +
                                     "</b> did not finish its last firmware update. Its firmware is "
                                     "written again; keep it connected.");
        }
    }
    Selection selection;
    selection.push_back(std::move(entry));
    // Whatever the install modes say: the update was agreed to, and a device in its boot loader
    // cannot work as it is. Such a device answers no checks but the boot loader's, and a panel
    // cannot hold it: none apply. One that runs its application is checked as before any write
    // (it answers, no panel holds it, mains power), without a question: a failed check ends the
    // resume, and the row says so.
    start_update_thread(
        std::move(selection),
        update::InstallPolicy::fixed({{"firmware", update::kAlways}}, update::kNever, m_options.os),
        resume.has_value());
}

bool MainDialog::repair_planned(const std::string& serial) const {
    return m_repair_waiting.count(serial) > 0;
}

bool MainDialog::restarting(const std::string& serial) const {
    return m_restarting.count(serial) > 0;
}

bool MainDialog::repair_running(const std::string& serial) const {
    return m_update_alive && m_repairing == serial;
}

void MainDialog::refresh_row_of(const std::string& serial) {
    for (DeviceRow* row : device_rows())
        if (row->device() && row->device()->serial == serial)
            row->refresh();
}

void MainDialog::repair_devices_in_boot_mode() {
    std::vector<std::string> serials, running;
    {
        std::lock_guard lock(m_shown_lock);
        for (const auto& [serial, device] : m_shown_devices)
            if (device)
                (device->mode == "boot" ? serials : running).push_back(serial);
    }
    for (const auto& serial : serials)
        consider_repair(serial, false);
    for (const auto& serial : running)
        settle_taken_firmware(serial);
}

void MainDialog::settle_taken_firmware(const std::string& serial) {
    // A running installation settles its own write when it ends (and looks again then).
    if (closing || m_update_alive || update::installation_running())
        return;
    const auto device = shown_device(serial);
    if (!device || device->mode != "app")
        return;
    auto store = sw_bundle::PendingFirmwareStore::launcher();
    const auto pending = store.get(serial);
    if (!pending)
        return;
    if (pending->version != device->firmware) {
        // Cut off before the device took it (before the write, or before the erase): it resumes.
        consider_repair(serial, true);
        return;
    }
    // The write was cut off after the device had taken it (the connection or the power went at
    // the very end): the device runs the new firmware, and the history says so.
    frame::i("Device", serial, "runs firmware", pending->version, "of a write that was cut off: it took it");
    sw_bundle::InstallRecord record;
    record.time = sw_bundle::utc_now_iso();
    record.type = "firmware";
    record.slug = pending->slug;
    record.version_after = pending->version;
    record.device = serial;
    record.result = sw_bundle::kResultSuccess;
    record.error = "The write was cut off, but the device came back running this version";
    sw_bundle::InstallHistory::launcher().append(record);
    store.clear(serial);
}

} // namespace launcher
