#pragma once
// Checks made before firmware is written, so that an update does not start when it would leave a
// device without working firmware: the device answers, its control panel does not hold it, the
// computer does not run on battery; and, as notes, free space for the downloads and the manager
// server's version. The results are shown below the firmware warning, whose OK waits for them.
#include "launcher/kit/dialog.h"
#include "platform/power_source.h"
#include "toolkit/version.h"
#include "update/firmware_gate.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dev {
class RemoteDevice;
}

namespace launcher {

using update::answer_check;
using update::CheckLevel;
using update::device_label;
using update::firmware_gate;
using update::FirmwarePreflightOptions;
using update::kDownloadEstimateBytes;
using update::kSpaceMarginBytes;
using update::panel_check;
using update::power_check;
using update::PreflightCheck;

struct PreflightOutcome {
    std::vector<PreflightCheck> checks;
    bool blocked() const;
    /// The checks as lines of markup, the failed ones first.
    std::string html() const;
};

/// A device whose firmware will be written; none when it is no longer found.
struct PreflightTarget {
    std::string serial;
    std::shared_ptr<dev::RemoteDevice> device;
};

/// The oldest manager server that serves the firmware commands: it answers the boot loader's
/// requests one by one, which every firmware part can be written with (the whole-part upload
/// is optional and falls back to them). The same version a device client assumes for a server
/// that does not announce its own.
inline constexpr const char* kFirmwareServerMinimum = "1.0.65";

/// "512 MB", "1.5 GB".
std::string size_text(std::uintmax_t bytes);

PreflightCheck server_version_check(const std::optional<toolkit::version>& version);
PreflightCheck space_check(std::optional<std::uintmax_t> available, std::uintmax_t downloads,
                           std::uintmax_t margin, const std::string& folder);

/// What one run checks: the devices, how many components may be downloaded, and where.
struct PreflightPlan {
    std::vector<PreflightTarget> targets;
    int downloads = 0;
    std::string cache_folder;
};

/// Runs every check; blocks for at most about one answer time-out per device. Any thread but
/// the UI thread.
PreflightOutcome run_preflight(const PreflightPlan& plan, const FirmwarePreflightOptions& options);

/// Shows the firmware warning `text` with the checks below it (UI thread). The checks run on a
/// worker; OK pressed meanwhile starts the update once they pass, and a blocking check disables
/// it; "Check again" runs them anew with the devices found by `find_device` then. An answer given ahead of
/// time (kit::Answers) runs the checks too, and a blocking result turns its OK into Cancel.
void show_firmware_warning(kit::Dialog& owner, const QString& text, kit::MessageOptions options,
                           PreflightPlan plan, FirmwarePreflightOptions preflight,
                           std::function<std::shared_ptr<dev::RemoteDevice>(const std::string&)> find_device);

} // namespace launcher
