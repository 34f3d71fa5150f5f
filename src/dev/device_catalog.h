#pragma once
// The compiled-in table of every device type the Launcher knows, and the Launcher's tables
// of shown devices and known effects.
#include "frame/errors.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dev {

struct DeviceInfo {
    std::string id_code;  ///< three decimal digits, the first three of every serial number
    std::string prog_pid; ///< application PID as written in the table ("0x....")
    std::string boot_pid; ///< boot-loader PID as written in the table
    std::string name;
    std::string slug;
    int boot_report_size = 48;
    bool has_fpga = false;
    bool has_keepalive = false;

    int prog_pid_value() const;
    int boot_pid_value() const;
    bool operator==(const DeviceInfo&) const = default;
};

/// Every row, in table order.
const std::vector<DeviceInfo>& dev_info();

/// Id code to row; a later row with the same code replaces the earlier one, the key keeping
/// the position of its first insertion.
const std::vector<std::pair<std::string, const DeviceInfo*>>& id_to_known_device();

/// Row of the serial number's first three characters; throws frame::LookupError.
const DeviceInfo& get_device_info(std::string_view serial_number);
const DeviceInfo* get_device_info_by_boot_pid(int bootpid);
const DeviceInfo* get_device_info_by_app_pid(int apppid);
const DeviceInfo* get_device_info_by_slug(std::string_view slug);

/// With "DEVICE_SLUG" set, its row's PIDs and id code as the fallbacks "SUPPORTED_DEVICES" and
/// "SUPPORTED_DEVICE_SERIALS". Runs after the command line is parsed.
void set_device_fallbacks();

/// Over Thunderbolt, boot PIDs 0xDEFA and 0xB140 do not identify the type: the serial
/// prefix does. Lets the lookup failure of an unknown prefix pass.
int thunderbolt_pid_hack(int pid, const std::optional<std::string>& serial_prefix);

/// Id codes of the devices the Launcher shows.
const std::vector<std::string>& show_devices();
/// Shown as rows but not offered by the add-drivers dialog.
const std::vector<std::string>& secret_devices();

/// Application then boot PID of every shown row (of every row with `DEVELOPMENT`), lower
/// case; built once on first use, after the command line was parsed.
const std::vector<std::string>& allowed_devices();

using SlugNames = std::vector<std::pair<std::string, std::string>>;

/// Slug to display name of the rows whose id code is listed, in table order, each slug once.
SlugNames get_slug_name_dict_for_devices(const std::vector<std::string>& id_codes);
/// Slug to display name of the shown devices.
const SlugNames& devices();

struct KnownEffect {
    std::string bundle_slug; ///< "sw_NAME"
    std::string display_name;
    std::string package_slug; ///< "NAME": components "effects-NAME", folder "effects_NAME"
};
/// The plug-ins tab's effect bundles, in its order.
const std::vector<KnownEffect>& effects();

/// Device slugs whose control panels take "--kfx-mode".
const std::vector<std::string>& kfx_mode_slugs();
/// Word that marks the DAW plug-in package among effects (lower case).
inline constexpr const char* daw_package_word = "bridge";
/// Device slug of the legacy driver-folder rename 4.47.0.0 to 4.47.0.65021.
inline constexpr const char* legacy_driver_rename_slug = "kestra16";

} // namespace dev
