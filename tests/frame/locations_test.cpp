/*
 * Folder layouts for three systems are computed from an injected environment, so Windows paths can
 * be checked on any host. The last test instead asks for the running application's folder and
 * reads the real process environment.
 */
#include "frame/locations.h"
#include "support/settings_fixture.h"

#include <gtest/gtest.h>

#include <map>

using frame::compute_locations;
using platform::Os;

namespace {
// The map is captured by value, so the returned lookup stays valid after the argument is gone. An
// absent name gives nullopt, which is distinct from a variable set to empty text.
frame::EnvLookup env(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
}
} // namespace

TEST(Locations, PerSystem) {
    auto win = compute_locations(Os::Windows, env({{"PUBLIC", "C:\\Users\\Public"},
                                                   {"USERPROFILE", "C:\\Users\\ann"},
                                                   {"PROGRAMFILES", "C:\\Program Files"},
                                                   {"PROGRAMFILES(X86)", "C:\\Program Files (x86)"}}));
    EXPECT_EQ(win.kolvrane_folder, "C:\\Users\\Public\\.KolvraneAudio");
    // {SLUG} stays in the result as a literal placeholder; slug_folder is the call that puts a
    // name in.
    EXPECT_EQ(win.control_panel_slug_base_path, "C:\\Users\\Public\\.KolvraneAudio\\{SLUG}");
    EXPECT_EQ(win.control_panel_slug_panels_path, "C:\\Users\\Public\\.KolvraneAudio\\{SLUG}\\panels");
    EXPECT_EQ(win.server_versions_folder, "C:\\Users\\Public\\.KolvraneAudio\\managerserver\\servers");
    EXPECT_EQ(win.kolvrane_log_folder, "C:\\Users\\Public\\.KolvraneAudio\\logs");
    EXPECT_EQ(win.drivers_folder_x64, "C:\\Program Files\\Kolvrane Audio");
    EXPECT_EQ(win.drivers_folder_x86, "C:\\Program Files (x86)\\Kolvrane Audio");

    // PUBLIC is supplied here to show that it has no effect on macOS.
    auto mac = compute_locations(Os::MacOS, env({{"PUBLIC", "/nope"}}));
    EXPECT_EQ(mac.kolvrane_folder, "/Users/Shared/.KolvraneAudio");
    EXPECT_EQ(mac.server_base_folder, "/Users/Shared/.KolvraneAudio/managerserver");
    EXPECT_EQ(mac.drivers_folder_x64, "");

    auto linux_ = compute_locations(Os::Linux, env({}));
    EXPECT_EQ(linux_.kolvrane_folder, "/opt/.KolvraneAudio");
    EXPECT_EQ(linux_.slug_folder("kolvranelauncher"), "/opt/.KolvraneAudio/kolvranelauncher");

    // KOLVRANE_DATA_DIR wins over PUBLIC and replaces the whole data folder: logs land in
    // D:\demo\logs, with no .KolvraneAudio level between.
    auto moved = compute_locations(Os::Windows,
                                   env({{"PUBLIC", "C:\\Users\\Public"}, {"KOLVRANE_DATA_DIR", "D:\\demo"}}));
    EXPECT_EQ(moved.kolvrane_log_folder, "D:\\demo\\logs");
}

TEST(Locations, PanelBasePathOfTheRunningApplication) {
    testsupport::FreshSettings s;
    // A std::string cannot be built from a null pointer, so the variable has to be set by this
    // point.
    const std::string data = std::getenv("KOLVRANE_DATA_DIR");
    EXPECT_EQ(frame::get_panel_base_path(), data + "/kolvranelauncher");
    EXPECT_EQ(frame::get_panel_base_path("preferences.json"), data + "/kolvranelauncher/preferences.json");
    EXPECT_STREQ(frame::server_plist_path, "/Library/LaunchDaemons/com.kolvraneaudio.daemon.plist");
}
