#pragma once
// Checks made before firmware is written, so that an update does not start when it would leave a
// device without working firmware: the device answers, its control panel does not hold it, the
// computer does not run on battery; and, as notes, free space for the downloads and the manager
// server's version. The results are shown below the firmware warning, whose OK waits for them.
#include "launcher/kit/dialog.h"
#include "platform/power_source.h"
#include "toolkit/version.h"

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

enum class CheckLevel { Passed, Warning, Blocking };

struct PreflightCheck {
    CheckLevel level = CheckLevel::Passed;
    std::string text;
    bool operator==(const PreflightCheck&) const = default;
};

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

/// A fixed estimate per download where the catalogue gives no sizes, and what is kept free
/// besides.
inline constexpr std::uintmax_t kDownloadEstimateBytes = 300ull << 20;
inline constexpr std::uintmax_t kSpaceMarginBytes = 500ull << 20;

/// "Kestra 16 (serial 2100000000015)"; the serial number alone for an unknown type.
std::string device_label(const std::string& serial);
/// "512 MB", "1.5 GB".
std::string size_text(std::uintmax_t bytes);

PreflightCheck server_version_check(const std::optional<toolkit::version>& version);
PreflightCheck space_check(std::optional<std::uintmax_t> available, std::uintmax_t downloads,
                           std::uintmax_t margin, const std::string& folder);
PreflightCheck power_check(const std::optional<platform::PowerStatus>& status);
PreflightCheck answer_check(const std::string& serial, bool answers);
PreflightCheck panel_check(const std::string& serial, bool running);

struct FirmwarePreflightOptions {
    /// How long a device has to answer.
    double answer_timeout = 3.0;
    /// Whether the device answers a request within `timeout` seconds; a request to the device's
    /// service when empty.
    std::function<bool(dev::RemoteDevice&, double timeout)> device_answers;
    /// Whether a control panel of the device runs; the process table when empty.
    std::function<bool(const std::string& serial)> panel_running;
    /// The computer's power; the system's power source when empty.
    std::function<platform::PowerStatus()> power;
    /// Bytes available to this user on the folder's file system; std::filesystem::space when empty.
    std::function<std::optional<std::uintmax_t>(const std::string& folder)> free_space;
    /// The running manager server's version, none when unknown; asked only for a device that
    /// announces none. The server monitor's when empty.
    std::function<std::optional<toolkit::version>()> server_version;
    std::uintmax_t download_estimate = kDownloadEstimateBytes;
    std::uintmax_t space_margin = kSpaceMarginBytes;
};

/// What one run checks: the devices, how many components may be downloaded, and where.
struct PreflightPlan {
    std::vector<PreflightTarget> targets;
    int downloads = 0;
    std::string cache_folder;
};

/// Runs every check; blocks for at most about one answer time-out per device. Any thread but
/// the UI thread.
PreflightOutcome run_preflight(const PreflightPlan& plan, const FirmwarePreflightOptions& options);

/// The checks that must still pass as the firmware of `device` is about to be written (the
/// state may have changed since the warning): the device answers (unless it waits in its boot
/// loader), no control panel holds it, the computer is on mains power. The failed checks' texts,
/// or none. Any thread but the UI thread.
std::optional<std::string> firmware_gate(const std::string& serial,
                                         const std::shared_ptr<dev::RemoteDevice>& device,
                                         const FirmwarePreflightOptions& options);

/// Shows the firmware warning `text` with the checks below it (UI thread). The checks run on a
/// worker; OK pressed meanwhile starts the update once they pass, and a blocking check disables
/// it; "Check again" runs them anew with the devices found by `find_device` then. An answer given ahead of
/// time (kit::Answers) runs the checks too, and a blocking result turns its OK into Cancel.
void show_firmware_warning(kit::Dialog& owner, const QString& text, kit::MessageOptions options,
                           PreflightPlan plan, FirmwarePreflightOptions preflight,
                           std::function<std::shared_ptr<dev::RemoteDevice>(const std::string&)> find_device);

} // namespace launcher
