// "Still not seeing your device?!": installs what the chosen device and connection lack (the
// manager server, the Thunderbolt driver, the device's USB driver) and restarts the server.
#include "app/internet.h"
#include "control/component_registry.h"
#include "dev/device_catalog.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/text.h"
#include "frame/threads.h"
#include "launcher/forwarding_ui.h"
#include "launcher/kit/console_dialog.h"
#include "launcher/main_dialog.h"
#include "sw_bundle/install_history.h"
#include "toolkit/ui_thread.h"
#include "toolkit/worker.h"
#include "update/update_runner.h"

#include <QPointer>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace launcher {

namespace {

using Component = std::shared_ptr<sw_bundle::SwControl>;

// What the procedure waits for and what the bundle answers brought. The answers arrive on the
// UI thread, the procedure waits in its own.
struct Packages {
    // Guards the slots and the started flag once the queries are out. The need flags and the slug
    // are set before that and stay as they are, so they can be read without a second lock.
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false; ///< the installation step is decided: later answers are ignored
    bool need_server = false, need_tb = false, need_usb = false;
    std::string dev_slug;
    Component server, tb, usb;

    // Only what is needed is waited for: with server and USB driver needed and just the server
    // here, this is true; once the USB driver comes it is false, whatever the Thunderbolt slot
    // holds.
    bool waiting() const { return (need_server && !server) || (need_tb && !tb) || (need_usb && !usb); }
};

// The first component of `type` in the bundle's latest version, taken out of a copy.
Component take_component(const sw_bundle::BundleOfVersions& bundle, const std::string& type) {
    // The callback sees the bundles as const, so the component is moved out of a copy. Empty
    // entries are skipped, and null is returned when the latest version has none of this type.
    auto copy = bundle.copy();
    for (auto& component : copy.get_latest_bc_version().components)
        if (component && component->type == type)
            return Component(std::move(component));
    return nullptr;
}

// The collector: the bundle queries' callback.
MainDialog::UpdatesCallback collector(std::shared_ptr<Packages> packages) {
    // The lambda shares ownership of the packages, so an answer that comes after the procedure has
    // returned still finds valid memory. An answer with an error brings nothing, and the wait goes
    // on for the others.
    return [packages](const std::optional<std::string>&, const MainDialog::Bundles& bundles,
                      std::exception_ptr err) {
        if (err)
            return;
        std::lock_guard lock(packages->mutex);
        if (packages->started)
            return;
        for (const auto& bundle : bundles) {
            try {
                const auto take = [&bundle](Component& slot, const char* type, const char* what) {
                    // The first answer wins: both queries may bring the same bundle, and a filled
                    // slot is not replaced.
                    if (slot)
                        return;
                    slot = take_component(bundle, type);
                    if (slot)
                        frame::i(what, slot->version.str());
                };
                if (bundle.slug_str == "managerserver" && packages->need_server)
                    take(packages->server, "managerserver", " - rcv server");
                else if (bundle.slug_str == "driver_tb" && packages->need_tb)
                    take(packages->tb, "driver_tb", " - rcv drv_tb");
                else if (bundle.slug_str == packages->dev_slug && packages->need_usb)
                    take(packages->usb, "driver_usb", " - rcv drv_usb");
            } catch (const std::exception& ex) {
                // Caught for each bundle, so one that cannot be read does not cost the components
                // of the others.
                frame::e(frame::describe_exception(ex));
            }
        }
        // Checked after the whole answer is taken in, still under the lock, so the waiting worker
        // sees the slots and the flag change together.
        if (!packages->waiting()) {
            packages->started = true;
            packages->changed.notify_all();
        }
    };
}

bool installed(const std::string& type, const std::optional<std::string>& target, platform::Os os) {
    return bool(control::make_component(type, target, os)->version_installed());
}

void pause_for(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

} // namespace

// Turns the name shown in the dialog into the slug. The connection is compared in lower case, so
// "USB" gives "usb"; the device name must match exactly. Nothing is returned for an unknown name
// or another connection.
std::optional<std::pair<std::string, std::string>>
MainDialog::add_drivers_choice(const std::string& device_name, const std::string& connection) {
    const std::string conn = frame::ascii_lower(connection);
    if (conn != "usb" && conn != "thunderbolt" && conn != "both")
        return std::nullopt;
    for (const auto& [slug, name] : dev::devices())
        if (name == device_name)
            return std::make_pair(slug, conn);
    return std::nullopt;
}

void MainDialog::start_cannot_see() {
    const std::string name = cannot_see_dlg->device_combo()->currentText().toStdString();
    const std::string connection = cannot_see_dlg->connection_combo()->currentText().toStdString();
    const auto choice = add_drivers_choice(name, connection);
    if (!choice) {
        frame::e("No drivers to add for", name, connection);
        return;
    }
    start_cannot_see(choice->first, choice->second);
}

// Moves itself to the UI thread first, so the running flag and the resume command are set there.
// The guarded pointer drops the queued call if the window is gone by then.
void MainDialog::start_cannot_see(const std::string& dev_slug, const std::string& conn) {
    if (!toolkit::ui_thread().on_ui_thread()) {
        QPointer<MainDialog> self(this);
        toolkit::ui_thread().enqueue_task([self, dev_slug, conn] {
            if (self)
                self->start_cannot_see(dev_slug, conn);
        });
        return;
    }
    if (_add_drivers_running) {
        frame::w("Adding drivers is running already");
        return;
    }
    // The resume command is the UI thread's; the elevation the worker may ask for stores it.
    _state_cmd = Json::array({"cannot_see", Json::array({dev_slug, frame::ascii_lower(conn)})});
    _add_drivers_running = true;
    QPointer<MainDialog> self(this);
    // Copied so that the worker can ask whether the window is going without reaching through the
    // window itself.
    const auto gone = _window_gone;
    toolkit::run_then(
        "cannot_see",
        [self, gone, dev_slug, conn] {
            // Nothing of the window is touched once it is going.
            if (gone->load() || !self)
                return;
            try {
                self->cannot_see_main(dev_slug, conn);
            } catch (const std::exception& ex) {
                frame::e(frame::describe_exception(ex));
            }
        },
        this, [this] { _add_drivers_running = false; });
}

// Made for a worker thread: it blocks while packages come and while the server settles. If either
// argument is missing it only starts the dialog's choice, which comes back here with both.
void MainDialog::cannot_see_main(std::optional<std::string> dev_slug, std::optional<std::string> conn) {
    if (!dev_slug || !conn) {
        if (toolkit::ui_thread().on_ui_thread())
            start_cannot_see();
        else
            frame::e("Adding drivers needs a device and a connection");
        return;
    }
    const std::string slug = *dev_slug;
    const std::string connection = frame::ascii_lower(*conn);
    const auto gone = _window_gone;
    const UpdateHelpers helpers = update_helpers;
    const platform::Os os = m_options.os;
    QPointer<MainDialog> self(this);

    auto packages = std::make_shared<Packages>();
    packages->dev_slug = slug;
    bool& need_server = packages->need_server;
    bool& need_tb = packages->need_tb;
    bool& need_usb = packages->need_usb;
    // Each is needed until found installed. A failed check leaves the server and the Thunderbolt
    // driver needed, but clears the USB driver, since the device may have none. No lock is
    // required yet, as the collector does not exist.
    need_server = need_tb = need_usb = true;
    try {
        need_server = !server_ctl->version_installed();
    } catch (const std::exception& ex) {
        frame::w("Installed server unknown:", ex.what());
    }
    // On Windows "usb" skips the Thunderbolt check, while other systems make it for every
    // connection. The USB driver is not needed on macOS or for "thunderbolt". So "both" on Windows
    // checks all three parts.
    if (os == platform::Os::Windows && connection == "usb") {
        need_tb = false;
    } else {
        try {
            need_tb = !installed("driver_tb", std::nullopt, os);
        } catch (const std::exception& ex) {
            frame::w("Installed Thunderbolt driver unknown:", ex.what());
        }
    }
    if (os == platform::Os::MacOS || connection == "thunderbolt") {
        need_usb = false;
    } else {
        try {
            need_usb = !installed("driver_usb", slug, os);
        } catch (const std::exception& ex) {
            frame::i("No USB driver to check for", slug, ex.what());
            need_usb = false;
        }
    }
    frame::i("Add drivers for", slug, connection, "- needed: server", need_server, "drv_tb", need_tb,
             "drv_usb", need_usb);

    std::vector<std::string> reasons;
    if (need_server)
        reasons.push_back("Install Server");
    if (need_tb)
        reasons.push_back("Install ThunderBolt Driver");
    if (need_usb)
        reasons.push_back("Install USB Driver");
    // Rights are asked for only when something is to be installed. With nothing missing the run
    // goes on to restart the server.
    if (!reasons.empty() && !assure_admin(reasons)) {
        frame::w("Adding drivers stopped: no administrator rights");
        return;
    }

    ForwardingUI<kit::UpdateConsole> console(update_console, gone);
    console.update_started();
    bool timed_out = false;
    if (!reasons.empty()) {
        bool online = false;
        try {
            // A check supplied in the helpers takes the place of the real one. An exception leaves
            // the answer at offline.
            online = helpers.has_internet ? helpers.has_internet() : app::has_internet_connection();
        } catch (const std::exception& ex) {
            frame::e(frame::describe_exception(ex));
        }
        if (!online) {
            toolkit::ui_thread().enqueue_task([self] {
                if (!self)
                    return;
                self->update_console->hide();
                self->show_msg_e("Connect to internet and try again");
            });
            return;
        }
        console.show_info("Please wait ...");
        const bool ask_device = os == platform::Os::Windows && need_usb;
        const auto callback = collector(packages);
        toolkit::ui_thread().enqueue_task([self, slug, ask_device, callback] {
            if (!self || self->closing)
                return;
            // The first query names no slug, the second names the device's; both feed the same
            // collector.
            self->_get_updates(nullptr, std::nullopt, std::nullopt, std::nullopt, callback);
            if (ask_device)
                self->_get_updates(nullptr, slug, std::nullopt, std::nullopt, callback);
        });
        // The steady clock keeps the wait its full length when the system time is changed.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(helpers.packages_timeout);
        std::unique_lock lock(packages->mutex);
        // Waiting releases the lock, so the collector can fill the slots. Waking every
        // packages_poll seconds lets the loop notice a closing window or the deadline without a
        // notification.
        while (!packages->started && !gone->load() && std::chrono::steady_clock::now() < deadline)
            packages->changed.wait_for(lock, std::chrono::duration<double>(helpers.packages_poll));
        // Set under the lock, so no answer can slip in afterwards. What has come by now is still
        // installed: after a timeout with only the server received, the server step runs and the
        // others are skipped.
        if (!packages->started) {
            packages->started = true;
            timed_out = true;
        }
    } else {
        std::lock_guard lock(packages->mutex);
        packages->started = true;
    }
    if (gone->load())
        return;
    if (timed_out)
        console.update_complete("Timeout waiting for packages to come...");

    // The installation step: here, on this worker, so the window stays responsive while
    // drivers install; one installation at a time, like every other.
    std::string running;
    // The lease is a local of this function, so it covers the installation, the server's restart
    // and the settling pause. On refusal, running names the installation that holds it.
    auto lease = update::try_begin_installation("Adding drivers", &running);
    if (!lease) {
        frame::w("Adding drivers refused:", running, "is running");
        console.show_info(update::busy_message(running));
        console.update_complete("Not installed");
        return;
    }
    update::UpdateRunner runner(runner_services());
    Component usb, tb, server;
    {
        std::lock_guard lock(packages->mutex);
        usb = packages->usb;
        tb = packages->tb;
        server = packages->server;
    }
    // The server is stopped before anything is installed. A failure here is logged and the
    // installation goes on.
    try {
        if (server_ctl->server_running() && server_ctl->version_running()) {
            console.show_info("stopping server");
            server_ctl->stop();
        }
    } catch (const std::exception& ex) {
        frame::e(frame::describe_exception(ex));
    }
    const std::pair<Component, const char*> steps[] = {
        {usb, "installing usb driver"}, {tb, "installing thunderbolt driver"}, {server, "installing server"}};
    for (const auto& [component, line] : steps) {
        // Components that were not needed or did not come are null and skipped. A closing window
        // is noticed between steps, not within one.
        if (!component || gone->load())
            continue;
        console.show_info(line);
        const auto done = runner.install_component(*component, nullptr, console, false);
        console.show_info(done.outcome.ok() ? "OK" : "FAILED");
        // A failed step shows its cause and does not stop the steps after it.
        if (!done.outcome.ok())
            console.show_info(update::cause_line(done.outcome));
    }
    if (gone->load())
        return;
    // Reached also when nothing was installed, so the server is started in either case.
    console.show_info("starting server");
    try {
        server_ctl->start();
    } catch (const std::exception& ex) {
        frame::e(frame::describe_exception(ex));
    }
    // The rows are refreshed only after this pause, which gives the server time to come up.
    pause_for(helpers.server_settle);
    console.update_complete("Complete");
    toolkit::ui_thread().enqueue_task([self] {
        if (self)
            self->refresh_all_rows();
    });
}

} // namespace launcher
