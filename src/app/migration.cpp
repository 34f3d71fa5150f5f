#include "app/migration.h"

#include "dev/device_catalog.h"
#include "frame/errors.h"
#include "frame/json_text.h"
#include "frame/locations.h"
#include "frame/log.h"
#include "frame/preferences.h"
#include "platform/raw_file.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace app {

namespace {

constexpr const char* kDontInstallTb = "dont_install_drv_tb_osx";

// Compares with '0' to '9' directly, so the locale plays no part. "2520052000123" qualifies;
// twelve digits or a letter among them do not.
bool is_serial_number(const std::string& key) {
    return key.size() == 13 &&
           std::all_of(key.begin(), key.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// Takes a full snapshot before anything is touched: the callers rename and delete entries in the
// same folder, which a running directory iterator need not cope with. Sorting makes the order the
// same on each system.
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
        // Cuts at the first underscore only, so "driver_a_b" gives the slug "a_b".
        const std::string slug = name.substr(name.find('_') + 1);
        // Folders whose slug is not in the device catalog stay where they are.
        if (!dev::get_device_info_by_slug(slug))
            continue;
        const fs::path target = shared / slug / "driver";
        std::string last_moved;
        if (fs::is_directory(folder / "panels")) {
            for (const auto& version : sorted_entries(folder / "panels")) {
                // Created only once there is a version to move, so an old folder without versions
                // leaves no empty target behind.
                fs::create_directories(target);
                fs::rename(version, target / version.filename());
                last_moved = version.filename().string();
            }
        }
        // Whatever was not moved out of "panels" goes with the old folder.
        fs::remove_all(folder);
        if (slug == dev::legacy_driver_rename_slug && last_moved == "4.47.0.0")
            fs::rename(target / "4.47.0.0", target / "4.47.0.65021");
    }
}

// Serial numbers (device names) and the macOS Thunderbolt choice: everything else in the
// file belongs to today's preferences, which live in the same file.
bool is_legacy_key(const std::string& key) {
    return is_serial_number(key) || key == kDontInstallTb;
}

std::string read_text(const fs::path& file) {
    auto read = platform::read_regular_file(file.string(), frame::Preferences::kMaxFileBytes);
    if (!read.ok())
        throw frame::KolvraneError("cannot read " + file.string() + ": " + read.error);
    return std::move(read.data);
}

// Also true for a text of length zero.
bool blank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

// Rewrites the file in the preferences' own form, whole or not at all; it stays a shared data
// file that every user's programs write.
void write_preferences(const fs::path& file, const nlohmann::ordered_json& map) {
    // The replacement reports failure as a text, turned into an exception here so that the
    // migration stops before the storage is touched.
    if (auto error = platform::replace_file(file.string(), frame::dump_json(map, frame::kOneLine), 0666);
        !error.empty())
        throw frame::KolvraneError("cannot write " + file.string() + ": " + error);
}

} // namespace

void migrate(const std::string& slug_dir, frame::PersistentDict& storage, platform::Os os,
             const std::string& shared_folder) {
    const fs::path legacy = fs::path(slug_dir) / "preferences.json";
    std::error_code ec;
    if (fs::symlink_status(legacy, ec).type() != fs::file_type::regular)
        return; // nothing to migrate, or something planted there: left alone
    const fs::path shared =
        shared_folder.empty() ? fs::path(frame::locations().kolvrane_folder) : fs::path(shared_folder);
    if (os == platform::Os::Windows) {
        move_windows_driver_folders(shared);
    } else if (fs::is_directory(shared / "driver_tb_osx")) {
        fs::rename(shared / "driver_tb_osx", shared / "driver_tb");
    }

    const std::string text = read_text(legacy);
    if (blank(text))
        return; // the empty file the preferences create
    nlohmann::ordered_json prefs;
    try {
        prefs = nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::exception&) {
        prefs = nullptr;
    }
    if (!prefs.is_object()) {
        // Neither migratable nor usable as preferences: kept for a look, once.
        const fs::path aside = legacy.string() + ".broken";
        fs::rename(legacy, aside);
        frame::w("Unreadable preferences file set aside as", aside.string());
        return;
    }

    nlohmann::ordered_json kept = nlohmann::ordered_json::object();
    nlohmann::ordered_json moved = nlohmann::ordered_json::object();
    for (const auto& [key, value] : prefs.items())
        (is_legacy_key(key) ? moved : kept)[key] = value;
    if (moved.empty())
        return;
    // The file first: when it cannot be changed, nothing is migrated and the next start tries again.
    if (kept.empty())
        fs::remove(legacy);
    else
        write_preferences(legacy, kept);

    for (const auto& item : moved.items()) {
        // Named copies: clang before 16 cannot capture structured bindings in a lambda.
        const std::string key = item.key();
        const nlohmann::ordered_json value = item.value();
        if (!is_serial_number(key))
            continue;
        storage.update([&](nlohmann::ordered_json& map) {
            auto& entry = map[key];
            if (!entry.is_object())
                entry = nlohmann::ordered_json::object();
            entry["name"] = value;
        });
    }
    if (os == platform::Os::MacOS && moved.contains(kDontInstallTb)) {
        const bool dont = moved[kDontInstallTb] == true;
        storage.set("install_driver_tb_mode", dont ? 0 : 1);
    }
}

void forget_settings(const std::string& folder, frame::PersistentDict* main_store) {
    if (main_store)
        main_store->update([](nlohmann::ordered_json& map) { map = nlohmann::ordered_json::object(); });
    // With the error code a missing folder yields an empty loop instead of an exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (!entry.is_regular_file(ec))
            continue;
        // A file that is already gone counts as a failure as well and ends the loop.
        if (!fs::remove(entry.path(), ec) || ec)
            return;
    }
}

} // namespace app
