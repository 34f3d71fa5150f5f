#pragma once
// The resume commands that owners of elevation write into the shared elevation store before
// a relaunch. That store lies in a folder every local user can write, so the elevated
// instance reads each command as untrusted data: an owner accepts only its own command
// names, with arguments of the expected shape and values from the known tables.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace launcher {

inline constexpr const char* kMainStateKey = "mainstate";
inline constexpr const char* kServerMonitorKey = "server_monitor";
inline constexpr const char* kDriverTbRowKey = "drivertbrow";
inline constexpr const char* kDriverUsbKey = "driverusb";
inline constexpr const char* kEffectsRowKey = "effectsrow";

/// The connection choices of the add-drivers procedure.
bool is_connection_choice(const std::string& text);

/// Empty when `command` is a command the owner of `state_key` accepts; otherwise why not.
std::optional<std::string> resume_command_problem(const std::string& state_key,
                                                  const nlohmann::ordered_json& command);

} // namespace launcher
