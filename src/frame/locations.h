#pragma once
// Where the Launcher, the manager server and the control panels keep their files, and the
// names and base addresses every component shares. Computed once from the system and its
// environment; `compute_locations` takes both as arguments so every system is testable.
#include "platform/os.h"

#include <functional>
#include <optional>
#include <string>

namespace frame {

/// Reads an environment variable; empty optional when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

EnvLookup process_environment();

struct Locations {
    platform::Os os;
    std::string kolvrane_folder;
    std::string control_panel_slug_base_path;   ///< with "{SLUG}" in place of the slug
    std::string control_panel_slug_panels_path; ///< with "{SLUG}" in place of the slug
    std::string server_base_folder;
    std::string server_versions_folder;
    std::string kolvrane_log_folder;
    std::string drivers_folder_x64; ///< Windows only; empty elsewhere
    std::string drivers_folder_x86; ///< Windows only; empty elsewhere

    /// The per-slug folder of `slug`.
    std::string slug_folder(const std::string& slug) const;
    /// `a` and `b` joined with this system's separator.
    std::string join(const std::string& a, const std::string& b) const;
};

/// "KOLVRANE_DATA_DIR", when set, replaces the shared data folder on every system.
Locations compute_locations(platform::Os os, const EnvLookup& env);

/// The locations of this process, computed on first use.
const Locations& locations();

/// The running application's slug folder (`DEVICE_SLUG`), joined with `sub_path` when given.
std::string get_panel_base_path(const std::optional<std::string>& sub_path = std::nullopt);

inline constexpr const char* server_slug = "managerserver";
inline constexpr const char* server_service_win_name = "Kolvrane-Manager-Service";
inline constexpr const char* server_process_win_name = "KolvraneAudioServer.exe";
inline constexpr const char* server_process_win_old_name = "kolvrane_service.exe";
inline constexpr const char* server_service_osx_name = "com.kolvraneaudio.daemon";
inline constexpr const char* server_process_osx_name = "KolvraneAudioServer";
inline constexpr const char* server_plist_path = "/Library/LaunchDaemons/com.kolvraneaudio.daemon.plist";
inline constexpr const char* driver_daemon_plist_path =
    "/Library/LaunchDaemons/com.kolvraneaudio.driverdaemon.plist";

/// Base addresses of the maker's services for this build. They seed settings; tests and the
/// demo override the settings, never these constants.
namespace endpoints {
inline constexpr const char* vorn_um_production = "https://accounts.kolvrane.example";
inline constexpr const char* vorn_dfm_production = "https://devices.kolvrane.example";
inline constexpr const char* vorn_um_staging = "https://accounts-staging.kolvrane.example";
inline constexpr const char* vorn_dfm_staging = "https://devices-staging.kolvrane.example";
inline constexpr const char* vorn_um_alpha = "https://alpha.kolvrane.example:8080";
inline constexpr const char* vorn_dfm_alpha = "https://alpha.kolvrane.example:8081";
inline constexpr const char* cp_server_production = "https://portal.kolvrane.example";
inline constexpr const char* cp_server_staging = "https://portal-staging.kolvrane.example";
inline constexpr const char* fwu_server_production = "http://firmware.kolvrane.example/cgi-bin/";
inline constexpr const char* fwu_server_staging = "http://firmware-staging.kolvrane.example";
inline constexpr const char* fwu_server_development = "http://firmware-dev.kolvrane.example";
inline constexpr const char* download_statistics = "http://stats.kolvrane.example:8089/s";
inline constexpr const char* internet_check_host = "www.google.com";
inline constexpr int internet_check_port = 443;
inline constexpr const char* web_portal_name = "myKolvrane";
inline constexpr const char* web_portal = "https://my.kolvrane.example";
inline constexpr const char* sign_up_page = "https://my.kolvrane.example/register";
inline constexpr const char* password_reset_page = "https://my.kolvrane.example/password-reset";
} // namespace endpoints

} // namespace frame
