#pragma once
// The one way into the update process: the update button, a device row's first install and the
// automatic server installation all call it.
#include <memory>
#include <string>

class QWidget;

namespace launcher {

class MainDialog;
class BundleRow;

/// What started the update.
enum class UpdateOrigin {
    UpdateButton, ///< the main window's update button: every ticked row
    Row,          ///< a row's own "Update" button: that row only, headline "You are about to update"
    FirstInstall, ///< a device row without its control panel: "Device update will be performed"
    Server,       ///< the manager server found missing or outdated: installed at once
};

/// Starts the update process for `row` (none for the update button) on behalf of `window`.
/// Returns false when no update process could be started.
bool start_update_process(MainDialog& window, UpdateOrigin origin, BundleRow* row = nullptr);

} // namespace launcher
