/*
 * Works out whether the computer runs on mains or battery from what each system reports. The
 * decisions for Windows, macOS and Linux are functions of their arguments alone; only
 * read_linux_power_supplies touches the file system, and its list is the input of
 * linux_power_status. Where no rule applies, the supply keeps the default of PowerStatus.
 */
#include "platform/power_source.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace platform {

namespace fs = std::filesystem;

// Only a definite Battery counts; an undecided supply gives false.
bool runs_on_battery(const PowerStatus& status) {
    return status.supply == PowerSupply::Battery;
}

PowerStatus windows_power_status(unsigned char ac_line_status, unsigned char battery_flag) {
    PowerStatus out;
    out.battery_present = battery_flag != kBatteryFlagNoBattery && battery_flag != kBatteryFlagUnknown;
    if (ac_line_status == kAcLineOnline)
        out.supply = PowerSupply::Mains;
    else if (ac_line_status == kAcLineOffline)
        out.supply = PowerSupply::Battery;
    else if (battery_flag == kBatteryFlagNoBattery)
        out.supply = PowerSupply::Mains; // a desktop that does not report its line: nothing else feeds it
    return out;
}

PowerStatus mac_power_status(const std::optional<std::string>& providing_type, bool internal_battery) {
    PowerStatus out;
    out.battery_present = internal_battery;
    // An absent type compares unequal to every text, so it falls through to the last case.
    if (providing_type == "AC Power")
        out.supply = PowerSupply::Mains;
    else if (providing_type == "Battery Power" || providing_type == "UPS Power")
        out.supply = PowerSupply::Battery; // a UPS that feeds the computer means the mains is gone
    else if (!providing_type && !internal_battery)
        out.supply = PowerSupply::Mains; // no power source listed: a desktop
    return out;
}

namespace {

bool is_external_supply(const std::string& type) {
    // rfind from position 0 tests the prefix only, so "USB" and "USB_C" both match.
    return type == "Mains" || type.rfind("USB", 0) == 0;
}

bool is_system_battery(const LinuxPowerSupply& s) {
    // A wireless mouse or keyboard reports its battery with scope "Device". A missing scope counts
    // as the system's.
    return s.type == "Battery" && s.scope.value_or("System") != "Device";
}

} // namespace

PowerStatus linux_power_status(const std::vector<LinuxPowerSupply>& supplies) {
    PowerStatus out;
    bool any_external = false, external_online = false, discharging = false;
    for (const auto& s : supplies) {
        if (is_system_battery(s)) {
            out.battery_present = true;
            if (s.status == "Discharging")
                discharging = true;
        } else if (is_external_supply(s.type) && s.online) {
            any_external = true;
            if (*s.online == "1")
                external_online = true;
        }
    }
    // Order matters: an online charger wins even while the battery discharges. A "Full" battery
    // with an adapter at "0" gives Battery; a "Full" battery with no adapter listed decides
    // nothing.
    if (external_online)
        out.supply = PowerSupply::Mains;
    else if (discharging || (out.battery_present && any_external))
        out.supply = PowerSupply::Battery;
    else if (!out.battery_present)
        out.supply = PowerSupply::Mains; // no battery of its own: a desktop
    return out;
}

namespace {

// No value means the file could not be opened; an empty or blank first line gives an empty text.
std::optional<std::string> read_value(const fs::path& file) {
    std::ifstream in(file);
    if (!in)
        return std::nullopt;
    std::string text;
    std::getline(in, text);
    const auto end = text.find_last_not_of(" \t\r\n");
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

} // namespace

std::vector<LinuxPowerSupply> read_linux_power_supplies(const std::string& folder) {
    std::vector<LinuxPowerSupply> out;
    std::error_code ec;
    // With `ec`, a missing folder gives an empty list instead of an exception, and
    // linux_power_status reads that as mains.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        LinuxPowerSupply s;
        s.name = entry.path().filename().string();
        s.type = read_value(entry.path() / "type").value_or("");
        s.online = read_value(entry.path() / "online");
        s.status = read_value(entry.path() / "status");
        s.scope = read_value(entry.path() / "scope");
        out.push_back(std::move(s));
    }
    // Directory order is unspecified; sorting by name makes the result repeatable.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
}

} // namespace platform
