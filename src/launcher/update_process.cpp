// The main window's installation side: the selection from the rows, the confirmation, elevation,
// the firmware warning, the update thread that hands the selection to the update runner, the
// report to the online service, and the elevated resume, which installs only what the service
// offers again.
#include "dev/device_catalog.h"
#include "dev/remote_device.h"
#include "flash/device_flasher.h"
#include "frame/errors.h"
#include "frame/locations.h"
#include "frame/log.h"
#include "frame/resources.h"
#include "frame/settings.h"
#include "frame/threads.h"
#include "launcher/bundle_rows.h"
#include "launcher/device_row.h"
#include "launcher/kit/console_dialog.h"
#include "launcher/kit/message_dialogs.h"
#include "launcher/kit/seams.h"
#include "launcher/main_dialog.h"
#include "sw_bundle/install_history.h"
#include "sw_bundle/software_requests.h"
#include "toolkit/markup.h"
#include "toolkit/process.h"
#include "toolkit/ui_thread.h"
#include "update/update_runner.h"
#include "vorn/vorn_client.h"

#include <QUrl>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <tuple>

namespace launcher {

using Json = nlohmann::ordered_json;

namespace {

// Leaves its centring tag open: proceed_to_update() appends the line about Cancel and closes it
// there.
const char* const kFirmwareWarning = "<center>Updating the device might damage your speakers!<br><br>"
                                     "UNPLUG ALL PERIPHERALS <br><br>";
const char* const kRebootAdvice =
    "<big><b>REBOOT YOUR SYSTEM!</b></big><br><br>Otherwise Kolvrane Bridge or Drivers may not work!<br>";

using update::is_serial_key;

// Zero or a negative value returns at once, so a pause set to 0 in the options is switched off.
void sleep_seconds(double seconds) {
    if (seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// For stored text that goes into rich text: a name containing angle brackets is then displayed
// literally and not read as markup.
QString html(const std::string& text) {
    return QString::fromStdString(text).toHtmlEscaped();
}

} // namespace

/// What a resumed installation has asked the online service, and what it offered.
struct ResumeCheck {
    // The entries as read back from the stored command. They serve to ask and to match;
    // finish_resume_check() builds what is really installed from the offers.
    MainDialog::Selection stored;
    /// Per query group (a serial number, "" for the general query): the offered component
    /// records by (bundle slug, bundle version, URL, SHA-512), and the offered bundles' name and
    /// description by slug.
    using Id = std::tuple<std::string, std::string, std::string, std::string>;
    std::map<std::string, std::map<Id, Json>> offers;
    std::map<std::string, std::map<std::string, std::pair<std::string, std::string>>> names;
    // A group is erased when its count reaches zero, so an empty map means that the check can be
    // concluded.
    std::map<std::string, int> awaited; // answers still due per group
    // Set by the first call of finish_resume_check(). The last answer and the timeout can both get
    // there, and this flag lets only one of them act.
    bool finished = false;
};

// ---- rules ----------------------------------------------------------------------------------

update::InstallPolicy MainDialog::install_policy() const {
    // Read from the store at each call, so a changed install mode counts from the next question
    // on, while a runner keeps the policy it was given.
    return update::InstallPolicy::from_store(storage, m_options.os);
}

int MainDialog::install_mode(const std::string& type) const {
    return install_policy().mode_of(type);
}

bool MainDialog::should_be_installed(sw_bundle::SwControl& component, dev::RemoteDevice* device) {
    return update::should_be_installed(component, device, install_policy());
}

std::vector<sw_bundle::SwControl*> MainDialog::install_order(sw_bundle::BundleOfComponents& version,
                                                             dev::RemoteDevice* device) {
    return update::install_order(version, device, install_policy());
}

bool MainDialog::how_to_page_due(const sw_bundle::BundleOfComponents& version, platform::Os os) {
    return update::how_to_page_due(version, os);
}

std::string MainDialog::no_device_key(const Selection& taken) {
    return update::no_device_key(taken);
}

update::RunnerServices MainDialog::runner_services(std::optional<update::InstallPolicy> policy, bool gate) {
    update::RunnerServices services;
    // A caller's policy replaces the stored one completely; the flash tool uses this to bring its
    // own install modes.
    services.policy = policy ? std::move(*policy) : install_policy();
    // The runner's thread ends before the window goes (the destructor waits for it).
    services.find_device = [this](const std::string& serial) { return get_device_obj(serial); };
    services.confirm_install = [this](const std::string& slug, const std::string& version,
                                      const dev::RemoteDevice* device) {
        confirm_install(slug, version, device);
    };
    // Without the gate the service stays empty. The preflight options are copied into the
    // callback, so it does not reach into the window for them.
    if (gate)
        services.firmware_gate = [preflight = m_options.preflight](const std::string& serial,
                                                                   dev::RemoteDevice& device) {
            // The runner hands over a reference, but the gate wants shared ownership; lock() gives
            // null if no shared pointer owns the device.
            return firmware_gate(serial, device.weak_from_this().lock(), preflight);
        };
    return services;
}

// ---- selection and confirmation ---------------------------------------------------------------

std::optional<update::SelectionEntry> MainDialog::selection_entry(BundleRow* row, const Selection& taken,
                                                                  std::vector<std::string>& reasons) {
    // A row without a bundle or without a chosen version yields nothing, and callers simply leave
    // it out of the selection.
    if (!row || !row->bundle || !row->version_selected)
        return std::nullopt;
    try {
        const auto device = row->device();
        // Works on a copy, because the versions that were not chosen are erased below and the row
        // must keep its full list.
        auto bundle = row->bundle->copy();
        // Comes before the erase, while the copy still holds all its versions and not just the
        // chosen one.
        bundle.save_changelist(*row->version_selected, device.get());
        std::erase_if(bundle.versions, [&](const auto& bc) { return bc.version != *row->version_selected; });
        if (bundle.versions.empty())
            return std::nullopt;
        const auto policy = install_policy();
        // Appended to the caller's list, so the reasons of several rows end up in one request for
        // admin rights.
        for (auto& reason : update::elevation_reasons(bundle.versions.front(), device.get(), policy))
            reasons.push_back(std::move(reason));
        if (device)
            return update::SelectionEntry::for_device(device->serial, std::move(bundle));
        // The key depends on the entries already taken, so the caller has to pass the selection as
        // it has grown so far, not an empty one.
        return update::SelectionEntry::without_device(no_device_key(taken), std::move(bundle));
    } catch (const std::exception& ex) {
        frame::e(frame::describe_exception(ex));
        return std::nullopt;
    }
}

// Collects the reasons again from a finished selection. The resume path needs this because its
// entries come from stored data and not from rows, so selection_entry() never ran for them.
std::vector<std::string> MainDialog::elevation_reasons(Selection& selection) {
    std::vector<std::string> reasons;
    const auto policy = install_policy();
    for (auto& entry : selection) {
        if (entry.bundle.versions.empty())
            continue;
        const auto device = entry.serial ? get_device_obj(*entry.serial) : nullptr;
        for (auto& reason : update::elevation_reasons(entry.bundle.versions.back(), device.get(), policy))
            reasons.push_back(std::move(reason));
    }
    return reasons;
}

void MainDialog::on_update_btn_pressed() {
    Selection selection;
    std::vector<std::string> reasons;
    for (kit::Row* r : all_rows()) {
        // all_rows() may hold rows that are not bundle rows, such as the USB driver row; the cast
        // gives null for those and they are skipped.
        auto* row = qobject_cast<BundleRow*>(r);
        if (!row || !row->update_check->isChecked())
            continue;
        // The growing selection is passed in each time, since the key of an entry without a device
        // is worked out from the entries before it.
        if (auto entry = selection_entry(row, selection, reasons))
            selection.push_back(std::move(*entry));
    }
    if (selection.empty()) {
        frame::w("Update pressed with nothing selected");
        return;
    }
    _show_update_dialogue("You are about to update", std::move(reasons), std::move(selection));
}

// Takes this one row whether or not its box is ticked, unlike the main update button.
void MainDialog::on_row_update_pressed(BundleRow* row) {
    Selection selection;
    std::vector<std::string> reasons;
    if (auto entry = selection_entry(row, selection, reasons)) {
        selection.push_back(std::move(*entry));
        _show_update_dialogue("You are about to update", std::move(reasons), std::move(selection));
    }
}

void MainDialog::inform_first_install(BundleRow* row) {
    Selection selection;
    std::vector<std::string> reasons;
    if (auto entry = selection_entry(row, selection, reasons)) {
        selection.push_back(std::move(*entry));
        _show_update_dialogue("Device update will be performed", std::move(reasons), std::move(selection));
    }
}

void MainDialog::ask(const QString& type, const QString& text, kit::MessageOptions options) {
    // An answer given in advance runs the matching handler at once, inside this call, and no
    // dialog appears. A missing handler is skipped, so the question just ends.
    if (const auto answer = kit::Answers::instance().next_answer()) {
        frame::i("Answered ahead:", *answer ? "OK" : "Cancel", toolkit::remove_markup(text.toStdString()));
        if (*answer && options.on_ok)
            options.on_ok();
        else if (!*answer && options.on_cancel)
            options.on_cancel();
        return;
    }
    show_message(type, text, std::move(options));
}

void MainDialog::_show_update_dialogue(const std::string& headline, std::vector<std::string> reasons,
                                       Selection selection) {
    QString text =
        QString("<center><h2 style=\"margin:0 0 10px 0;padding:0;font-weight:normal;\">%1</h2></center><br>")
            .arg(QString::fromStdString(headline));
    QStringList changes;
    for (const auto& entry : selection) {
        const auto& bundle = entry.bundle;
        std::string shorter;
        // A bundle that cannot describe itself is listed by its display name, so one failure does
        // not keep the whole question from being asked.
        try {
            shorter = bundle.to_string();
        } catch (const std::exception& ex) {
            frame::e(frame::describe_exception(ex));
            shorter = bundle.display_name;
        }
        text += "<center>" +
                QString("<h4 style=\"margin:0;padding:0;font-weight:normal;\">%1</h4>")
                    .arg(QString::fromStdString(shorter)) +
                "</center>";
        changes << QString::fromStdString(bundle.changelist);
    }
    // Shown only if rights are needed and this process does not have them yet, the same test that
    // proceed_to_update() makes before asking for them.
    if (!reasons.empty() && !Elevator::calls().has_admin())
        text += "<br><center><b>Privileges will be Required</b></center>";
    // Shared so that the handler can move the selection out instead of copying it. The selection
    // is spent afterwards, so the handler serves a single OK.
    auto pending = std::make_shared<Selection>(std::move(selection));
    kit::MessageOptions options;
    options.changelog = changes.join("<br>");
    QPointer<MainDialog> self(this);
    options.on_ok = [self, reasons, pending] {
        if (self)
            self->proceed_to_update(reasons, std::move(*pending));
    };
    ask("c", text, std::move(options));
}

// ---- proceeding -------------------------------------------------------------------------------

bool MainDialog::proceed_to_update(const std::string& reason, Selection selection) {
    // An empty reason becomes an empty list, not a list with one blank entry, because any entry at
    // all makes the other overload ask for admin rights.
    return proceed_to_update(reason.empty() ? std::vector<std::string>{} : std::vector<std::string>{reason},
                             std::move(selection));
}

bool MainDialog::proceed_to_update(std::vector<std::string> reasons, Selection selection) {
    if (selection.empty())
        return false;
    // Three things block a start: an installation known to the update module, this window's own
    // worker and the add-drivers procedure. The name from the first is preferred in the message;
    // without it the text is "Adding drivers" or "An update".
    if (const auto running = update::installation_running();
        running || m_update_alive || _add_drivers_running) {
        const std::string what = running.value_or(_add_drivers_running ? "Adding drivers" : "An update");
        frame::w("Not started:", what, "is running");
        show_msg_e(QString::fromStdString(update::busy_message(what)).toHtmlEscaped());
        return false;
    }
    // Filled in before rights are requested, since an accepted request ends this process and the
    // new one can only continue from what was stored.
    _state_cmd = Json::array({"install", update::selection_data(selection)});
    if (!reasons.empty() && !Elevator::calls().has_admin()) {
        // Agreed and relaunched: this process ends inside the call.
        if (!assure_admin(reasons))
            return false;
    }
    // One pass over the selection answers two questions: whether a firmware will be installed,
    // which calls for the warning, and what the checks under that warning need to know.
    bool firmware = false;
    PreflightPlan plan;
    for (auto& entry : selection) {
        if (entry.bundle.versions.empty())
            continue;
        const auto device = entry.serial ? get_device_obj(*entry.serial) : nullptr;
        auto& version = entry.bundle.versions.back();
        // Counts the components of each entry's last version, including those the policy will
        // skip: entries with 3 and 2 components give 5.
        plan.downloads += static_cast<int>(version.components.size());
        for (auto& component : version.components)
            if (component->type.value_or("") == "firmware" && should_be_installed(*component, device.get())) {
                if (plan.cache_folder.empty())
                    plan.cache_folder = component->cache_folder();
                // Only the last target is compared, which is enough for several firmware
                // components of one entry: they come one after another and add their device once.
                if (entry.serial && (plan.targets.empty() || plan.targets.back().serial != *entry.serial))
                    plan.targets.push_back({*entry.serial, device});
                firmware = true;
            }
    }
    if (!firmware) {
        start_update_thread(std::move(selection));
        return true;
    }
    const QString text = QString(kFirmwareWarning) + "<br>" + QString(39, ' ') +
                         "or press Cancel to abort the operation</center>";
    auto pending = std::make_shared<Selection>(std::move(selection));
    QPointer<MainDialog> self(this);
    kit::MessageOptions options;
    options.on_ok = [self, pending] {
        if (self)
            self->start_update_thread(std::move(*pending));
    };
    // Notes left by a resumed installation belong to the run being cancelled; without this they
    // would appear at the head of the next one. The lock is needed because the worker reads the
    // same list.
    options.on_cancel = [self] {
        if (!self)
            return;
        std::lock_guard lock(self->m_notes_lock);
        self->m_update_notes.clear();
    };
    // The checks below the warning hold its OK back while the update would be unsafe.
    QPointer<MainDialog> finder(this);
    // The lookup gives null once the window is gone, so the checks can go on asking without
    // keeping the window alive.
    show_firmware_warning(
        *this, text, std::move(options), std::move(plan), m_options.preflight,
        [finder](const std::string& serial) { return finder ? finder->get_device_obj(serial) : nullptr; });
    // True means that the warning was handed over. The worker starts only from its OK handler, and
    // Cancel can still end everything.
    return true;
}

void MainDialog::start_update_thread(Selection selection, std::optional<update::InstallPolicy> policy,
                                     bool gate) {
    // Asked again although proceed_to_update() has checked already: time passes while the firmware
    // warning is open, and another installation may have begun.
    if (const auto running = update::installation_running(); running || m_update_alive) {
        const std::string what = running.value_or("An update");
        frame::w("An installation is still running; the new one is not started:", what);
        show_msg_e(QString::fromStdString(update::busy_message(what)).toHtmlEscaped());
        return;
    }
    // A thread that has finished still has to be joined before the member can take a new one. The
    // alive flag is down here, so at most the worker's last few steps are waited for.
    if (m_update_thread.joinable())
        m_update_thread.join();
    // Raised before the thread exists, so a second request right after this one is already turned
    // away.
    m_update_alive = true;
    auto owned = std::make_shared<Selection>(std::move(selection));
    auto owned_policy = std::make_shared<std::optional<update::InstallPolicy>>(std::move(policy));
    QPointer<MainDialog> self(this);
    m_update_thread = frame::start_thread("Update_Process", [this, self, owned, owned_policy, gate] {
        // An exception leaving a thread function would end the process. Catching it also makes
        // sure that the flag below is lowered and update_finished() is queued.
        try {
            update_process(*owned, nullptr, *owned_policy, gate);
        } catch (const std::exception& ex) {
            frame::e(frame::describe_exception(ex));
        }
        // Lowered before the task is queued, so update_finished() no longer sees this run as
        // alive.
        m_update_alive = false;
        toolkit::ui_thread().enqueue_task([self] {
            if (self)
                self->update_finished();
        });
    });
}

// ---- the worker ---------------------------------------------------------------------------------

std::shared_ptr<dev::RemoteDevice> MainDialog::get_device_obj(const std::string& serial) {
    // The devices that have a row, kept for other threads: no thread waits on the UI thread.
    auto look = [this, &serial] { return shown_device(serial); };
    // The UI thread looks once and takes the answer, null included, because waiting here would
    // hold the window. Other threads poll below, which gives a device time to come back.
    if (toolkit::ui_thread().on_ui_thread())
        return look();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(m_options.device_wait_seconds);
    for (;;) {
        // Looks before testing the deadline, so even a wait of 0 gets one look. A wait of 2
        // seconds with a poll of 0.5 gives about five looks.
        if (auto device = look())
            return device;
        // A stop request ends the wait early, so that closing the window is not held up by a
        // device that stays away.
        if (m_stop.stop_requested() || std::chrono::steady_clock::now() >= deadline)
            return nullptr;
        sleep_seconds(m_options.device_poll_seconds);
    }
}

// Runs on the calling thread: the update worker normally, or the flash tool's caller, which passes
// result to get one flag per outcome. The console is opened before the notes are shown, and
// update_complete() closes it after the run.
void MainDialog::update_process(Selection& selection, std::vector<bool>* result,
                                std::optional<update::InstallPolicy> policy, bool gate) {
    update_console->clear();
    update_console->update_started();
    {
        // Shown after clear(), which would otherwise wipe them, and then dropped so that they
        // appear in one run only.
        std::lock_guard lock(m_notes_lock);
        for (const auto& note : m_update_notes)
            update_console->show_info(note);
        m_update_notes.clear();
    }
    update::UpdateRunner runner(runner_services(std::move(policy), gate));
    const auto outcome = runner.run(selection, *update_console, m_stop.get_token());
    if (result)
        for (const bool ok : outcome.successes())
            result->push_back(ok);
    // The how-to page is tied to the reboot advice: if no reboot is due it is not opened, even
    // when the outcome asks for it.
    if (outcome.reboot()) {
        if (outcome.howto()) {
            const QString page =
                QUrl::fromLocalFile(QString::fromStdString(frame::resource({"howto.html"}))).toString();
            if (!kit::open_url(page))
                frame::w("Could not open", page.toStdString());
        }
        kit::MessageOptions options;
        options.parent = update_console;
        show_message("w", kRebootAdvice, options);
    }
    sleep_seconds(m_options.update_end_pause_seconds);
    update_console->update_complete();
    QPointer<MainDialog> self(this);
    toolkit::ui_thread().enqueue_task([self] {
        // The task may run while the window is shutting down, so both its existence and its
        // closing flag are checked first.
        if (self && !self->closing)
            self->refresh_all_rows();
    });
}

std::pair<bool, bool> MainDialog::install_bundle(sw_bundle::BundleOfVersions& bundle,
                                                 dev::RemoteDevice* device) {
    update::UpdateRunner runner(runner_services());
    const auto outcome = runner.install_bundle(bundle, device, *update_console, m_stop.get_token());
    return {outcome.ok, outcome.reboot};
}

bool MainDialog::_install_component(sw_bundle::SwControl& component, dev::RemoteDevice* device) {
    update::UpdateRunner runner(runner_services());
    // Unlike install_bundle(), this passes no stop token, so the window's stop request does not
    // reach the runner from here.
    return runner.install_component(component, device, *update_console).outcome.ok();
}

void MainDialog::confirm_install(const std::string& bundle_slug, const std::string& bundle_version,
                                 const dev::RemoteDevice* device) {
    const std::string who = device ? device->serial : std::string("(no device)");
    try {
        // Throwing here sends a missing client down the same path as a failed request: both are
        // logged, and neither reaches the runner as an error of the installation.
        if (!m_client)
            throw frame::KolvraneError("no online service");
        std::optional<std::string> serial;
        if (device)
            serial = device->serial;
        m_client->request(vorn::URLs::CONFIRM_INSTALL,
                          sw_bundle::confirm_install_fields(m_options.os, toolkit::is_windows_64bit(),
                                                            bundle_slug, bundle_version, serial));
    } catch (const std::exception& ex) {
        frame::w("Could not confirm install", bundle_slug + " " + bundle_version, ex.what(), who);
        frame::e(frame::describe_exception(ex));
    }
}

// ---- the elevated resume ------------------------------------------------------------------------

void MainDialog::resume_install(const Json& bundles) {
    // Shared by the answer callback and the timeout, so it lives until the last of them lets go,
    // however late an answer comes.
    auto check = std::make_shared<ResumeCheck>();
    for (const auto& [key, data] : bundles.items()) {
        try {
            // A 13-character key that fails the serial check is refused here; otherwise it would
            // count as an entry without a device and be checked against the general query.
            if (key.size() == 13 && !is_serial_key(key))
                throw frame::KolvraneError("a key of 13 that is no serial number");
            auto bundle = sw_bundle::BundleOfVersions::from_data(data);
            // Entries are read one at a time, so a malformed one is logged and dropped while the
            // rest go on.
            check->stored.push_back(update::SelectionEntry::from_key(key, std::move(bundle)));
        } catch (const std::exception& ex) {
            frame::w("Resumed installation: entry", key, "dropped:", ex.what());
        }
    }
    if (check->stored.empty())
        return;
    // One query per device, plus one general query under the empty string: entries for serials A,
    // A and none give two groups.
    std::set<std::string> groups;
    for (const auto& entry : check->stored)
        groups.insert(entry.serial.value_or(std::string()));
    const bool offline = settingskit::truthy(settingskit::settings().get_or("NONETWORK", false));
    // The counts for all groups are set before the first query goes out. An answer may arrive
    // inside the call, and with only its own group counted it would conclude the check too early.
    for (const auto& group : groups) {
        const bool device_query = !group.empty();
        if (offline && device_query)
            check->awaited[group] = 1;
        else if (m_client)
            check->awaited[group] = static_cast<int>(
                sw_bundle::software_updates_fields(m_options.os, toolkit::is_windows_64bit(),
                                                   group.empty() ? std::nullopt : std::optional(group))
                    .size());
        else
            check->awaited[group] = 0;
    }
    QPointer<MainDialog> self(this);
    UpdatesCallback collect = [self, check](const std::optional<std::string>& dev_sn, const Bundles& answer,
                                            std::exception_ptr err) {
        // Answers that arrive after the window is gone or after the check has ended change
        // nothing.
        if (!self || check->finished)
            return;
        // An answer without a valid serial number belongs to the general query; the test below
        // then ignores groups that were not asked for or are already complete.
        const std::string group = dev_sn && is_serial_key(*dev_sn) ? *dev_sn : std::string();
        if (!check->awaited.count(group))
            return;
        // A failed answer adds no offers but is still counted below, so the check moves on and the
        // components concerned count as not offered.
        if (!err)
            for (const auto& bundle : answer) {
                check->names[group][bundle.slug_str] = {bundle.display_name, bundle.description};
                for (const auto& version : bundle.versions)
                    for (const auto& component : version.components)
                        check->offers[group]
                                     [{bundle.slug_str, version.version.str(), component->url.value_or(""),
                                       component->hash_sha512.value_or("")}] = component->data();
            }
        // With two answers due, the first lowers the count to 1 and the second to 0, which removes
        // the group.
        if (--check->awaited[group] <= 0)
            check->awaited.erase(group);
        if (check->awaited.empty())
            self->finish_resume_check(check);
    };
    for (const auto& group : groups) {
        if (!check->awaited.count(group))
            continue;
        if (group.empty())
            _get_updates(nullptr, std::nullopt, std::nullopt, std::nullopt, collect);
        else
            _get_updates(nullptr, std::nullopt, group, std::nullopt, collect);
    }
    // Groups that expect no answer, as happens without a client, would stay in the map for good,
    // so they are removed here. If the queries have already concluded the check, the finished flag
    // makes the call below return at once.
    std::erase_if(check->awaited, [](const auto& entry) { return entry.second <= 0; });
    if (check->awaited.empty()) {
        finish_resume_check(check);
        return;
    }
    // Answers that never come leave their components out.
    QTimer::singleShot(m_options.resume_check_ms, this, [self, check] {
        if (self)
            self->finish_resume_check(check);
    });
}

void MainDialog::record_untrusted(const std::string& key, sw_bundle::SwControl& component) {
    // Nothing may leave this method: a history that cannot be written must not stop
    // finish_resume_check() from sorting the remaining components.
    try {
        const auto device = is_serial_key(key) ? get_device_obj(key) : nullptr;
        auto record = sw_bundle::record_of(component, device.get(), sw_bundle::kResultUntrusted);
        // The entry names its device even when it is not plugged in now.
        if (is_serial_key(key))
            record.device = key;
        record.error = "Not offered by the online service";
        record.code = sw_bundle::error_code_name(sw_bundle::InstallError::NotOffered);
        sw_bundle::InstallHistory::launcher().append(record);
    } catch (const std::exception& ex) {
        frame::e(frame::describe_exception(ex));
    }
}

void MainDialog::finish_resume_check(const std::shared_ptr<ResumeCheck>& check) {
    // Keeps the check from being concluded twice, which would start the installation and record
    // the dropped components a second time.
    if (check->finished)
        return;
    check->finished = true;
    Selection kept;
    std::vector<std::string> notes;
    for (auto& entry : check->stored) {
        const std::string& key = entry.key;
        auto& bundle = entry.bundle;
        const std::string group = is_serial_key(key) ? key : std::string();
        const auto offers = check->offers.find(group);
        // Rebuilt from matching records only. A version left without components is not added, and
        // a bundle left without versions is skipped.
        Json versions = Json::array();
        for (const auto& version : bundle.versions) {
            Json records = Json::array();
            for (const auto& component : version.components) {
                // All four parts must agree: the same bundle, version and URL with a different
                // SHA-512 is no match, and the component is dropped.
                const ResumeCheck::Id id{bundle.slug_str, version.version.str(), component->url.value_or(""),
                                         component->hash_sha512.value_or("")};
                if (offers != check->offers.end() && offers->second.count(id)) {
                    // The service's own record: nothing of the stored one beyond what matched.
                    records.push_back(offers->second.at(id));
                    continue;
                }
                frame::w("Resumed installation: not offered by the online service, dropped:", key,
                         bundle.slug_str, component->slug_str.value_or("?"), component->url.value_or(""));
                // A dropped component leaves three traces: the log line above, an entry in the
                // installation history and a note for the console.
                record_untrusted(key, *component);
                notes.push_back(
                    " Not installed: <b>" +
                    html(component->display_name.value_or("?") + " " + component->version.to_string())
                        .toStdString() +
                    "</b> (not offered by the online service)");
            }
            if (!records.empty())
                versions.push_back(Json{{"version", version.version.str()}, {"components", records}});
        }
        if (versions.empty())
            continue;
        // Names and offers are filled from the same answers, so a bundle that kept a component has
        // its name here. An exception costs that bundle only.
        try {
            // Names come from the service too: the stored ones are shown and logged.
            const auto& named = check->names[group].at(bundle.slug_str);
            // Starts from the stored data for the remaining fields, such as the slug that was
            // matched, and then overwrites the name, description, versions and changelist.
            Json data = bundle.data();
            data["name"] = named.first;
            data["description"] = named.second;
            data["versions"] = versions;
            data["changelist"] = "";
            kept.push_back(
                update::SelectionEntry::from_key(key, sw_bundle::BundleOfVersions::from_data(data)));
        } catch (const std::exception& ex) {
            frame::e(frame::describe_exception(ex));
        }
    }
    // With nothing left no worker starts, so the notes are shown from here; otherwise the user
    // would not learn why nothing was installed.
    if (kept.empty()) {
        update_console->clear();
        update_console->update_started();
        for (const auto& note : notes)
            update_console->show_info(note);
        update_console->update_complete();
        return;
    }
    {
        // Parked for update_process(), which prints them after clearing the console. They have to
        // be in place before proceed_to_update(), which may start the worker at once.
        std::lock_guard lock(m_notes_lock);
        m_update_notes.insert(m_update_notes.end(), notes.begin(), notes.end());
    }
    auto reasons = elevation_reasons(kept);
    // A refusal means that no run will print the notes, so they are cleared here. If the firmware
    // warning is open instead, true comes back and its Cancel handler does the clearing.
    if (!proceed_to_update(std::move(reasons), std::move(kept))) {
        std::lock_guard lock(m_notes_lock);
        m_update_notes.clear();
    }
}

} // namespace launcher

namespace launcher {

void MainDialog::serve_flash_tool(bool serve) {
    if (!serve) {
        // Puts back the standalone behaviour, so the flash tool no longer goes through this
        // window.
        flash::flasher_services().install_bundles = flash::FlasherServices::standalone().install_bundles;
        return;
    }
    QPointer<MainDialog> self(this);
    flash::flasher_services().install_bundles = [self](flash::FlasherServices::BundleMap bundles,
                                                       update::InstallPolicy policy) {
        std::vector<bool> result;
        // The window lives on the UI thread; a run that outlasts it installs nothing.
        MainDialog* window = self.data();
        if (!window) {
            frame::e("Installing the application needs the main window, which is gone");
            // A single false rather than an empty list, so the caller sees a failed installation
            // and not one that had nothing to do.
            return std::vector<bool>{false};
        }
        Selection selection;
        // The bundles are moved out of the map, which was received by value, so nothing of the
        // caller's is changed.
        for (auto& [key, bundle] : bundles)
            selection.push_back(update::SelectionEntry::from_key(key, std::move(bundle)));
        // The station's own install modes, never the user's stored ones.
        window->update_process(selection, &result, std::move(policy));
        return result;
    };
}

} // namespace launcher
