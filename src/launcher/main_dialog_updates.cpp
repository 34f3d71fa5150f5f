// The main window's bundle queries, their answers and the dispatch by slug.
#include "control/system_seams.h"
#include "dev/device_catalog.h"
#include "frame/errors.h"
#include "frame/json_text.h"
#include "frame/locations.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "frame/text.h"
#include "frame/threads.h"
#include "launcher/device_row.h"
#include "launcher/main_dialog.h"
#include "launcher/system_rows.h"
#include "launcher/update_entry.h"
#include "platform/raw_file.h"
#include "sw_bundle/software_requests.h"
#include "toolkit/process.h"
#include "toolkit/ui_thread.h"
#include "vorn/vorn_client.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace launcher {

using Json = nlohmann::ordered_json;

namespace {

// Exactly 13 ASCII digits count as a serial number; an absent text, another length or a letter
// does not. _on_updates asks this before it hands a bundle to a device row.
bool is_serial_text(const std::optional<std::string>& text) {
    return text && text->size() == 13 &&
           std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_effect_bundle(const std::string& slug) {
    for (const auto& e : dev::effects())
        if (e.bundle_slug == slug)
            return true;
    return false;
}

bool is_device_slug(const std::string& slug) {
    return dev::get_device_info_by_slug(slug) != nullptr;
}

// What a failed bundle query means for the user, and what to do; the technical text follows.
std::string plain_cause(const std::string& error) {
    const std::string lower = frame::ascii_lower(error);
    std::string words;
    if (lower.find("certificate") != std::string::npos || lower.find("ssl") != std::string::npos)
        words = "The online service's certificate is not trusted: nothing was asked of it.";
    else if (lower.find("connect") != std::string::npos || lower.find("resolve") != std::string::npos ||
             lower.find("timed out") != std::string::npos || lower.find("timeout") != std::string::npos)
        words = "The online service does not answer. Check the network; F5 asks again.";
    else
        words = "The online service could not list the software. F5 asks again.";
    return error.empty() ? words : words + "\n(" + error + ")";
}

} // namespace

// Asks for everything anew: the general query for the software rows, then one query per device
// row. The rows are reset before the first query because an answer can arrive inside _get_updates
// itself, as it does without a client, and a later reset would wipe it.
void MainDialog::get_updates() {
    build_software_rows(); // their "loading" state shows the query
    for (BundleRow* row : bundle_rows()) {
        row->bundle.reset();
        row->downloading = true;
        row->download_error = false;
        row->refresh();
    }
    _get_updates();
    for (DeviceRow* row : device_rows())
        _get_updates(row->device());
}

// A serial number marks the device rows that carry it; none marks the plug-ins and system tabs.
// _on_updates picks its rows in the same way when it clears the mark, so the two must stay in
// step.
void MainDialog::set_loading(const std::optional<std::string>& dev_sn) {
    if (dev_sn) {
        for (DeviceRow* row : device_rows())
            if (row->device()->serial == *dev_sn) {
                row->downloading = true;
                row->refresh();
            }
        return;
    }
    for (auto* tab : {effects_tab, system_tab})
        for (kit::Row* r : tab->rows())
            if (auto* row = qobject_cast<BundleRow*>(r)) {
                row->downloading = true;
                row->refresh();
            }
}

void MainDialog::_get_updates(std::shared_ptr<dev::RemoteDevice> device,
                              const std::optional<std::string>& device_slug,
                              const std::optional<std::string>& device_sn_arg,
                              const std::optional<std::string>& hw_version_arg, UpdatesCallback callback) {
    // A slug wins over a device, and the explicit serial number counts only when both are absent.
    // If no serial number results, this is the general query.
    std::optional<std::string> device_sn = device_sn_arg, hw_version = hw_version_arg;
    std::string slug;
    try {
        if (device_slug) {
            // Requests and answers are matched by serial number, so a slug without a device gets a
            // made-up one. A hardware version passed along with it is dropped.
            device_sn = sw_bundle::made_up_serial(*device_slug);
            hw_version.reset();
            slug = *device_slug;
        } else if (device) {
            device_sn = device->serial;
            hw_version = device->hardware;
        }
        // The slug names the folder that deliver_offline reads. An exception from the lookup is
        // logged and ends the query before set_loading runs.
        if (device_sn && slug.empty())
            slug = dev::get_device_info(*device_sn).slug;
    } catch (const std::exception& ex) {
        frame::e(frame::describe_exception(ex));
        return;
    }
    set_loading(device_sn);
    // NONETWORK answers a device query from a local file. If that fails, the query goes on to the
    // online service; the general query has no serial number and skips this step.
    if (device_sn && settingskit::truthy(settingskit::settings().get_or("NONETWORK", false)) &&
        deliver_offline(slug, *device_sn, callback))
        return;
    if (!m_client) {
        // An expected state, not a fault: no stack to capture.
        _on_updates(device_sn, {}, std::make_exception_ptr(std::runtime_error("no online service")));
        return;
    }
    const auto all =
        sw_bundle::software_updates_fields(m_options.os, toolkit::is_windows_64bit(), device_sn, hw_version);
    for (const Json& fields : all) {
        // Each request of a query is counted by itself. The count goes up before the call and back
        // down if the call throws, so a request that failed here is not waited for.
        ++_pending_requests;
        update_btn->spin(true);
        try {
            m_client->request(vorn::URLs::SOFTWARE_UPDATES, fields, std::any(callback));
        } catch (const std::exception& ex) {
            --_pending_requests;
            frame::e(frame::describe_exception(ex));
        }
    }
    // If two requests were due and one threw, the count is 1 and the button spins until that
    // answer arrives. If both threw and no earlier query is open, it is 0 and the spinning ends
    // here.
    if (_pending_requests == 0)
        update_btn->spin(false);
}

bool MainDialog::deliver_offline(const std::string& slug, const std::string& serial,
                                 const UpdatesCallback& callback) {
    try {
        const auto file = std::filesystem::path(frame::locations().slug_folder(slug)) / "nn.json";
        // The folder is shared with every local user: a link or FIFO planted there is not followed.
        const auto read = platform::read_regular_file(file.string(), 16u << 20);
        if (!read.ok())
            throw frame::KolvraneError("cannot read " + file.string() + ": " + read.error);
        const Json data = Json::parse(read.data);
        if (!data.is_object())
            throw frame::KolvraneError(file.string() + " holds no bundle");
        auto bundle =
            std::make_shared<sw_bundle::BundleOfVersions>(sw_bundle::BundleOfVersions::from_data(data));
        QPointer<MainDialog> self(this);
        frame::start_thread("Offline_Updates", [self, serial, bundle, callback] {
            toolkit::ui_thread().enqueue_task([self, serial, bundle, callback] {
                if (!self)
                    return;
                Bundles bundles;
                bundles.push_back(bundle->copy());
                self->_on_updates(serial, bundles, nullptr);
                if (callback)
                    callback(serial, bundles, nullptr);
            });
        }).detach();
        return true;
    } catch (const std::exception& ex) {
        frame::e(frame::describe_exception(ex));
        return false;
    }
}

void MainDialog::on_vorn_response(vorn::URLs url, const Json& data, const std::any& callback,
                                  std::exception_ptr err, const Json& resp) {
    if (settingskit::truthy(settingskit::settings().get_or("LOG_VORN_REQUEST_RESPONSE", false)))
        frame::e(vorn::mask_secrets(data), frame::dump_json(resp, frame::JsonStyle{.indent = 4}));
    // Only software queries are counted in _pending_requests, so other answers must leave before
    // the count is lowered.
    if (url != vorn::URLs::SOFTWARE_UPDATES)
        return;
    // With two answers outstanding, the first lowers the count to 1 and the button keeps spinning;
    // the second brings 0 and stops it. The reset keeps an uncounted answer from leaving a
    // negative count.
    if (--_pending_requests <= 0) {
        _pending_requests = 0;
        update_btn->spin(false);
    }
    std::optional<std::string> device_sn;
    // The serial number comes from `data`, not from the answer in `resp`, so a failed query still
    // finds its rows. Without one, the answer is treated as the general query's.
    if (data.is_object() && data.contains("device_sn") && data["device_sn"].is_string())
        device_sn = data["device_sn"].get<std::string>();
    Bundles bundles;
    if (!err) {
        try {
            bundles = sw_bundle::load_software_bundles(resp);
            for (const auto& b : bundles)
                frame::i("Bundle", b.slug_str, b.versions.size(), "versions");
        } catch (const std::exception& ex) {
            frame::e(frame::describe_exception(ex));
            status->setText(
                QString("Error getting updates %1 ").arg(QString::fromStdString(ex.what())).toHtmlEscaped());
            // An unreadable answer now counts as a failed query: the rows show a download error
            // and the callback receives the exception.
            err = std::current_exception();
        }
    }
    _on_updates(device_sn, bundles, err);
    // The pointer form of any_cast gives null for other contents instead of throwing, and the
    // second test rules out an empty function. The callback runs after the window's own rows are
    // updated.
    if (const auto* cb = std::any_cast<UpdatesCallback>(&callback); cb && *cb)
        (*cb)(device_sn, bundles, err);
}

void MainDialog::_on_updates(const std::optional<std::string>& dev_sn, const Bundles& bundles,
                             std::exception_ptr err) {
    // A device's answer with only device bundles goes to its own row; anything else needs the
    // software rows.
    const auto for_software = [](const auto& bundle) { return !is_device_slug(bundle.slug_str); };
    if (!dev_sn || std::any_of(bundles.begin(), bundles.end(), for_software))
        build_software_rows();
    if (err)
        frame::w("Bundle query failed:", frame::exception_message(err));
    const std::string cause = err ? plain_cause(frame::exception_message(err)) : std::string();
    // One line above the tabs says it for every row, with what helps; any answer clears it.
    if (err)
        online_notice->set(QString::fromStdString(cause.substr(0, cause.find('\n'))), "Retry",
                           [this] { get_updates(); });
    else
        online_notice->clear();
    auto finish = [err, &cause](BundleRow* row) {
        row->downloading = false;
        row->download_error = err != nullptr;
        row->download_error_text = cause;
        row->refresh();
    };
    if (dev_sn) {
        for (DeviceRow* row : device_rows())
            if (row->device()->serial == *dev_sn)
                finish(row);
    } else {
        for (auto* tab : {effects_tab, system_tab})
            for (kit::Row* r : tab->rows())
                if (auto* row = qobject_cast<BundleRow*>(r))
                    finish(row);
    }
    for (const auto& bundle : bundles) {
        try {
            const std::string& slug = bundle.slug_str;
            if (is_effect_bundle(slug)) {
                for (EffectsRow* row : effects_rows)
                    if (row->slug() == slug)
                        row->set_bundle(bundle.copy());
            } else if (is_device_slug(slug) && is_serial_text(dev_sn)) {
                for (DeviceRow* row : device_rows())
                    if (row->slug() == slug && row->device()->serial == *dev_sn) {
                        row->set_bundle(bundle.copy());
                        // An offer can be what repairs a device left in its boot loader, or
                        // what resumes an update cut off while its file was fetched.
                        consider_repair(*dev_sn, true);
                    }
            } else if (slug == "managerserver") {
                server_row->set_bundle(bundle.copy());
                if ((!server_ctl->version_installed() || _os_requires_server_update()))
                    start_update_process(*this, UpdateOrigin::Server, server_row);
            } else if (slug == "driver_tb") {
                driver_tb_row->set_bundle(bundle.copy());
            } else if (slug == "kolvranelauncher") {
                start_self_update(bundle);
            } else {
                flashsoft_bundles.insert_or_assign(slug, bundle.copy());
            }
        } catch (const std::exception& ex) {
            frame::e(frame::describe_exception(ex));
        }
    }
    refresh_update_btn_state();
}

void MainDialog::start_self_update(const sw_bundle::BundleOfVersions& bundle) {
    m_self_update_continues = false;
    {
        std::lock_guard lock(_launcher_update_lock);
        if (_launcher_update_already_running)
            return;
        _launcher_update_already_running = true;
    }
    auto copy = std::make_shared<sw_bundle::BundleOfVersions>(bundle.copy());
    auto work = m_options.self_update;
    if (!work)
        work = [this](const sw_bundle::BundleOfVersions& offered) { _handle_launcher_bundle(offered); };
    QPointer<MainDialog> self(this);
    frame::start_thread("Self_Update", [self, copy, work] {
        try {
            work(*copy);
        } catch (const std::exception& ex) {
            frame::e(frame::describe_exception(ex));
        }
        toolkit::ui_thread().enqueue_task([self] {
            // A due version goes on from the UI thread, which ends the self-update itself.
            if (self && !self->m_self_update_continues)
                self->end_self_update();
        });
    }).detach();
}

bool MainDialog::_os_requires_server_update() {
    if (m_options.os != platform::Os::MacOS)
        return false;
    try {
        std::string system;
        if (m_options.system_version) {
            system = m_options.system_version();
        } else {
            auto* runner = control::seams()->runner;
            if (!runner)
                return false;
            system = runner->run("sw_vers", {"-productVersion"}, 10.0).output;
        }
        // The output of sw_vers ends with a line break, which is cut off before parsing. The cast
        // is needed because isspace is undefined for negative char values.
        while (!system.empty() && std::isspace(static_cast<unsigned char>(system.back())))
            system.pop_back();
        return toolkit::version(system) >= toolkit::version("10.15.0") &&
               server_ctl->version_installed() < toolkit::version("1.6.45");
    } catch (const std::exception& ex) {
        frame::e(frame::describe_exception(ex));
        return false;
    }
}

} // namespace launcher
