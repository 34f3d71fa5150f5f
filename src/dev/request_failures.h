#pragma once
// A process-wide record of whether a device request failed while someone was looking, and the
// restore points (versions known to work together) kept in the preferences.
#include <nlohmann/json.hpp>

#include <string>

namespace dev {

/// Arms the recorder and clears the flag.
void start_looking_for_errors();
void stop_looking_for_errors();
/// Sets the flag, only while armed.
void register_error();
bool has_error_occurred();

/// Appends {"control_panel", "manager_server", "firmware"} to the preference "restore_points"
/// unless an equal entry is there.
void save_restore_point(const std::string& control_panel_version, const std::string& manager_server_version,
                        const std::string& firmware_version);
/// The list of restore points (empty when none was saved).
nlohmann::ordered_json get_restore_points();

} // namespace dev
