#include "app/migration.h"

#include "dev/device_catalog.h"
#include "frame/locations.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace app {

namespace {

bool is_serial_number(const std::string& key) {
    return key.size() == 13 &&
           std::all_of(key.begin(), key.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

std::vector<fs::path> sorted_entries(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(folder))
        out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Older Windows versions kept drivers in "driver_<slug>/panels/<version>".
void move_windows_driver_folders(const fs::path& shared) {
    if (!fs::is_directory(shared))
        return;
    for (const auto& folder : sorted_entries(shared)) {
        const std::string name = folder.filename().string();
        if (!name.starts_with("driver_"))
            continue;
        const std::string slug = name.substr(name.find('_') + 1);
        if (!dev::get_device_info_by_slug(slug))
            continue;
        const fs::path target = shared / slug / "driver";
        std::string last_moved;
        if (fs::is_directory(folder / "panels")) {
            for (const auto& version : sorted_entries(folder / "panels")) {
                fs::create_directories(target);
                fs::rename(version, target / version.filename());
                last_moved = version.filename().string();
            }
        }
        fs::remove_all(folder);
        if (slug == dev::legacy_driver_rename_slug && last_moved == "4.47.0.0")
            fs::rename(target / "4.47.0.0", target / "4.47.0.65021");
    }
}

nlohmann::ordered_json read_and_delete(const fs::path& file) {
    try {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        in.close();
        auto parsed = nlohmann::ordered_json::parse(text.str());
        fs::remove(file);
        return parsed.is_object() ? parsed : nlohmann::ordered_json::object();
    } catch (const std::exception&) {
        return nlohmann::ordered_json::object();
    }
}

} // namespace

void migrate(const std::string& slug_dir, frame::PersistentDict& storage, platform::Os os,
             const std::string& shared_folder) {
    const fs::path legacy = fs::path(slug_dir) / "preferences.json";
    if (!fs::is_regular_file(legacy))
        return;
    const fs::path shared =
        shared_folder.empty() ? fs::path(frame::locations().kolvrane_folder) : fs::path(shared_folder);
    if (os == platform::Os::Windows) {
        move_windows_driver_folders(shared);
    } else if (fs::is_directory(shared / "driver_tb_osx")) {
        fs::rename(shared / "driver_tb_osx", shared / "driver_tb");
    }
    const auto prefs = read_and_delete(legacy);
    for (const auto& [key, value] : prefs.items()) {
        if (!is_serial_number(key))
            continue;
        storage.update([&](nlohmann::ordered_json& map) {
            auto& entry = map[key];
            if (!entry.is_object())
                entry = nlohmann::ordered_json::object();
            entry["name"] = value;
        });
    }
    if (os == platform::Os::MacOS) {
        const bool dont = prefs.value("dont_install_drv_tb_osx", false) == true;
        storage.set("install_driver_tb_mode", dont ? 0 : 1);
    }
}

void forget_settings(const std::string& folder) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (!entry.is_regular_file(ec))
            continue;
        if (!fs::remove(entry.path(), ec) || ec)
            return;
    }
}

} // namespace app
