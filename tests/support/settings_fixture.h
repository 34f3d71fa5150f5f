/*
 * Writes the optional catalogue and provider into a temporary folder, names them in environment
 * variables, reloads the process-wide settings and sets fixed local values on them. The destructor
 * clears both variables but does not reload, so the values stay until something else changes them.
 * Environment and settings belong to the whole process, so two objects must not overlap in time.
 */
#pragma once
// Fresh process-wide settings for one test, with an optional catalogue folder and provider.
#include "frame/settings.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <map>
#include <string>

namespace testsupport {

class FreshSettings {
public:
    /// `catalog` maps file names to contents; `provider` is written as the provider file.
    explicit FreshSettings(const std::map<std::string, std::string>& catalog = {},
                           const nlohmann::ordered_json& provider = nullptr) {
        if (!catalog.empty()) {
            for (const auto& [name, content] : catalog)
                write_file(m_dir / ("variables/" + name), content);
            ::setenv("SETTINGSKIT_CATALOG", (m_dir / "variables").c_str(), 1);
        }
        if (!provider.is_null()) {
            write_file(m_dir / "provider.json", provider.dump());
            ::setenv("SETTINGSKIT_MODULE", (m_dir / "provider.json").c_str(), 1);
        }
        // Files and variables are in place before the reload, and the fixed values go onto the
        // reloaded settings.
        auto& s = settingskit::reload_settings();
        s.set("DEVICE_SLUG", "kolvranelauncher");
        s.set("NET_INTERFACES", nlohmann::ordered_json::array({"lo"}));
        s.set("INTERNET_CHECK_HOST", "127.0.0.1");
        s.set("DOWNLOAD_STATISTICS_SERVER", "http://127.0.0.1:9/s");
    }
    ~FreshSettings() {
        ::unsetenv("SETTINGSKIT_CATALOG");
        ::unsetenv("SETTINGSKIT_MODULE");
    }
    settingskit::Settings& operator*() const { return settingskit::settings(); }
    settingskit::Settings* operator->() const { return &settingskit::settings(); }
    const TempDir& dir() const { return m_dir; }

private:
    // Destroyed after the destructor's body, when the variables naming this folder are already
    // cleared.
    TempDir m_dir;
};

} // namespace testsupport
