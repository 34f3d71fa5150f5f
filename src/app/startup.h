#pragma once
// The parts of the start-up sequence that need no window.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace app {

inline constexpr const char* kInstallerGuid = "{D785D718-CE47-43A2-8A50-552C10123ACC}";
inline constexpr const char* kLauncherSlug = "kolvranelauncher";
inline constexpr const char* kSingleInstanceMark = "_KOL_LAUNCHER_SEM_";

/// The name of the single-instance mark: `kSingleInstanceMark`, or the setting
/// "SINGLE_INSTANCE_MARK" where tests and the demo give one, so that they run beside a Launcher.
std::string single_instance_mark();

/// The process's argument list (program first); start-up may append stored flags to it.
std::vector<std::string>& process_arguments();

/// Sets `INSTALLER_GUID` and `SETTINGSKIT_CATALOG` for this process and its children.
void set_startup_environment();

/// Full path to size in bytes of every ".txt" file in `folder`; empty when it does not exist.
nlohmann::ordered_json logs_sizes(const std::string& folder);

/// Assigns `DEVICE_SLUG`, `IMGSTORE_ROOT`, `logs_sizes_at_startup` and `BRAND_NEW_USER`.
void assign_startup_settings();

/// `args` (program first) with every blank-separated token of `flags` appended that it does not
/// hold yet. Stored tokens that would make the command line unparsable (a value option without
/// its value, an ambiguous prefix, a flag given a value) are logged and left out, so that only
/// the real command line can end the process with the usage text; when that one does not parse
/// by itself, nothing is appended and its own error stands.
std::vector<std::string> merge_launcher_flags(std::vector<std::string> args, const std::string& flags);

/// Launcher flags split into those that redirect or weaken the online service or its downloads
/// (service addresses, certificate check, offline mode and its dump files, staging builds),
/// each with its value, and all others, both in their order.
struct FlagSplit {
    std::vector<std::string> kept;
    std::vector<std::string> service;
};
FlagSplit split_service_flags(const std::vector<std::string>& tokens);

/// The stored launcher flags any instance takes: the store is a file every local user can
/// write, so the service options are left out (each dropped with a log line); they reach a
/// relaunched process on its command line instead.
std::string stored_flags_for(const std::string& flags);

/// The start banner, one info record per line.
void write_banner(const std::vector<std::string>& args, bool admin);

/// Writes `text` into "hardfault.txt" in the working folder (created or truncated).
void write_hardfault(const std::string& text);

} // namespace app
