/*
 * Passes an update request on to the main window, choosing the method by what started it. The
 * button and row cases lead to a confirmation there, while the server case builds its own
 * selection of one bundle, cut down to its latest version, and skips that question.
 */
#include "launcher/update_entry.h"

#include "frame/log.h"
#include "launcher/bundle_rows.h"
#include "launcher/main_dialog.h"
#include "launcher/system_rows.h"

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
        if (window.update_thread_alive()) {
            frame::i("An update is running; the server is installed later");
            return false;
        }
        if (!row || !row->bundle || row->bundle->versions.empty())
            return false;
        MainDialog::Selection selection;
        auto bundle = row->bundle->copy();
        const auto latest = bundle.version_latest();
        std::erase_if(bundle.versions, [&](const auto& bc) { return bc.version != latest; });
        // The key has 19 characters, not 13, so update_process installs the bundle without looking
        // for a device.
        selection.emplace_back("not_a_serial_number", std::move(bundle));
        return window.proceed_to_update("Install Server", std::move(selection));
    }
    }
    return false;
}

} // namespace launcher
