/*
 * Works out where the components keep their files. compute_locations builds the paths from a
 * system and an environment lookup, starting with the shared data folder from which the server,
 * panel and log paths derive. locations() keeps the result for the whole process, and
 * get_panel_base_path adds the current slug from the settings.
 */
#include "frame/locations.h"

#include "frame/settings.h"

#include <cstdlib>

namespace frame {

EnvLookup process_environment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (!v)
            return std::nullopt;
        // Copied at once, because a later change to the environment may invalidate the pointer.
        return std::string(v);
    };
}

std::string Locations::join(const std::string& a, const std::string& b) const {
    const char sep = platform::separator(os);
    if (a.empty())
        return b;
    // A slash counts as a separator on every system, so "/opt/" and ".KolvraneAudio" join without
    // a second one.
    if (a.back() == sep || a.back() == '/')
        return a + b;
    return a + sep + b;
}

std::string Locations::slug_folder(const std::string& slug) const {
    return join(kolvrane_folder, slug);
}

Locations compute_locations(platform::Os os, const EnvLookup& env) {
    Locations loc;
    // Must be set before the first join, which picks its separator by it.
    loc.os = os;
    auto var = [&](const char* name) { return env(name).value_or(""); };
    // A variable that is set but empty counts as unset.
    if (auto data_dir = env("KOLVRANE_DATA_DIR"); data_dir && !data_dir->empty()) {
        loc.kolvrane_folder = *data_dir;
    } else {
        switch (os) {
        case platform::Os::Windows:
            loc.kolvrane_folder = loc.join(var("PUBLIC"), ".KolvraneAudio");
            break;
        case platform::Os::MacOS:
            loc.kolvrane_folder = loc.join("/Users/Shared/", ".KolvraneAudio");
            break;
        case platform::Os::Linux:
            loc.kolvrane_folder = loc.join("/opt/", ".KolvraneAudio");
            break;
        }
    }
    loc.control_panel_slug_base_path = loc.join(loc.kolvrane_folder, "{SLUG}");
    loc.control_panel_slug_panels_path = loc.join(loc.control_panel_slug_base_path, "panels");
    loc.server_base_folder = loc.join(loc.kolvrane_folder, server_slug);
    loc.server_versions_folder = loc.join(loc.server_base_folder, "servers");
    loc.kolvrane_log_folder = loc.join(loc.kolvrane_folder, "logs");
    if (os == platform::Os::Windows) {
        loc.drivers_folder_x64 = loc.join(var("PROGRAMFILES"), "Kolvrane Audio");
        loc.drivers_folder_x86 = loc.join(var("PROGRAMFILES(X86)"), "Kolvrane Audio");
    }
    return loc;
}

const Locations& locations() {
    // Later changes to the environment have no effect on this result.
    static const Locations loc = compute_locations(platform::current_os(), process_environment());
    return loc;
}

std::string get_panel_base_path(const std::optional<std::string>& sub_path) {
    const Locations& loc = locations();
    // The slug is read on each call, so the path follows a changed setting.
    std::string base = loc.slug_folder(settingskit::settings().text("DEVICE_SLUG"));
    return sub_path ? loc.join(base, *sub_path) : base;
}

} // namespace frame
