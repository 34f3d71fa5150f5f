#pragma once
// Where the computer takes its power from now: mains or a battery. Reading what each system
// reports and deciding from it are plain functions, tested everywhere; the native adapters only
// fetch the system's values.
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class PowerSupply { Mains, Battery, Unknown };

struct PowerStatus {
    /// The computer has a battery of its own (a laptop, not a wireless mouse).
    bool battery_present = false;
    PowerSupply supply = PowerSupply::Unknown;
    bool operator==(const PowerStatus&) const = default;
};

/// True when a battery (or an emergency supply) powers the computer now.
bool runs_on_battery(const PowerStatus& status);

// Windows: the ACLineStatus and BatteryFlag fields of SYSTEM_POWER_STATUS.
inline constexpr unsigned char kAcLineOffline = 0;
inline constexpr unsigned char kAcLineOnline = 1;
inline constexpr unsigned char kAcLineUnknown = 255;
inline constexpr unsigned char kBatteryFlagNoBattery = 128;
inline constexpr unsigned char kBatteryFlagUnknown = 255;
PowerStatus windows_power_status(unsigned char ac_line_status, unsigned char battery_flag);

// macOS: the text of IOPSGetProvidingPowerSourceType ("AC Power", "Battery Power",
// "UPS Power"), and whether a source of type "InternalBattery" is listed.
PowerStatus mac_power_status(const std::optional<std::string>& providing_type, bool internal_battery);

// Linux: one entry of /sys/class/power_supply with the files that decide (trimmed; none when
// the file is missing).
struct LinuxPowerSupply {
    std::string name;
    std::string type; ///< "Mains", "Battery", "USB", "UPS", ...
    std::optional<std::string> online;
    std::optional<std::string> status; ///< batteries: "Charging", "Discharging", "Full", ...
    std::optional<std::string> scope;  ///< "Device" for the batteries of peripherals
};
PowerStatus linux_power_status(const std::vector<LinuxPowerSupply>& supplies);
/// The entries of `folder`; empty when it cannot be read.
std::vector<LinuxPowerSupply>
read_linux_power_supplies(const std::string& folder = "/sys/class/power_supply");

class PowerSource {
public:
    virtual ~PowerSource() = default;
    virtual PowerStatus status() = 0;
};

/// The power source of this system (each system's adapter defines it).
std::unique_ptr<PowerSource> make_power_source();

} // namespace platform
