#include "launcher/update_entry.h"

#include "frame/log.h"
#include "launcher/bundle_rows.h"
#include "launcher/main_dialog.h"
#include "launcher/system_rows.h"
#include "update/installation_slot.h"

namespace launcher {

bool start_update_process(MainDialog& window, UpdateOrigin origin, BundleRow* row) {
    switch (origin) {
    case UpdateOrigin::UpdateButton:
        window.on_update_btn_pressed();
        return true;
    case UpdateOrigin::Row:
        window.on_row_update_pressed(row);
        return true;
    case UpdateOrigin::FirstInstall:
        window.inform_first_install(row);
        return true;
    case UpdateOrigin::Server: {
        // Only Windows and macOS have a service of the manager server to install: elsewhere the
        // installation can only fail, at every start and bundle check.
        if (window.os() != platform::Os::Windows && window.os() != platform::Os::MacOS) {
            frame::i("No manager server service to install on this system");
            return false;
        }
        // One installation of the server at a time: the add-drivers procedure installs it
        // itself, and several answers of one bundle check each bring the bundle.
        if (window.update_thread_alive() || update::installation_running() || window._add_drivers_running ||
            window._server_install_pending) {
            frame::i("An installation is running or asked for; the server is not installed now");
            return false;
        }
        if (!row || !row->bundle || row->bundle->versions.empty())
            return false;
        MainDialog::Selection selection;
        auto bundle = row->bundle->copy();
        const auto latest = bundle.version_latest();
        std::erase_if(bundle.versions, [&](const auto& bc) { return bc.version != latest; });
        selection.push_back(update::SelectionEntry::without_device(update::kServerKey, std::move(bundle)));
        window._server_install_pending = true;
        const bool started = window.proceed_to_update("Install Server", std::move(selection));
        if (!started)
            window._server_install_pending = false;
        return started;
    }
    }
    return false;
}

} // namespace launcher
