#pragma once
// The checks made as a device's firmware is about to be written, so that an update does not
// start when it would leave the device without working firmware: the device answers, its control
// panel does not hold it, the computer does not run on battery. The window shows them below its
// firmware warning; every installer (the window, the command-line tool) gates the write by them.
#include "platform/power_source.h"
#include "toolkit/version.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace dev {
class RemoteDevice;
}

namespace update {

enum class CheckLevel { Passed, Warning, Blocking };

struct PreflightCheck {
    CheckLevel level = CheckLevel::Passed;
    std::string text;
    bool operator==(const PreflightCheck&) const = default;
};

/// A fixed estimate per download where the catalogue gives no sizes, and what is kept free
/// besides.
inline constexpr std::uintmax_t kDownloadEstimateBytes = 300ull << 20;
inline constexpr std::uintmax_t kSpaceMarginBytes = 500ull << 20;

/// "Kestra 16 (serial 2100000000015)"; the serial number alone for an unknown type.
std::string device_label(const std::string& serial);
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

/// Whether `device` answers a request within `timeout` seconds (connecting when needed). Any
/// thread but the UI thread.
bool device_answers(const std::shared_ptr<dev::RemoteDevice>& device, double timeout);
/// Whether a control panel of the device runs, by the process table; false when that cannot be read.
bool panel_running(const std::string& serial);

/// The checks that must still pass as the firmware of `device` is about to be written (the
/// state may have changed since the warning): the device answers (unless it waits in its boot
/// loader), no control panel holds it, the computer is on mains power. The failed checks' texts,
/// or none. Any thread but the UI thread.
std::optional<std::string> firmware_gate(const std::string& serial,
                                         const std::shared_ptr<dev::RemoteDevice>& device,
                                         const FirmwarePreflightOptions& options);

} // namespace update
