#include "frame/preferences.h"

#include "frame/json_text.h"
#include "frame/locations.h"
#include "frame/log.h"
#include "platform/raw_file.h"

#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;

namespace frame {

void Preferences::load() {
    fs::path p(m_path);
    if (p.has_parent_path())
        fs::create_directories(p.parent_path());
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(p, ec))) {
        platform::RawFile empty;
        empty.create_new(m_path, 0666); // another process may just have made it
    }
    // A shared file: a link, FIFO or huge file planted there counts as no preferences.
    const platform::FileRead read = platform::read_regular_file(m_path, kMaxFileBytes);
    if (!read.ok())
        e("Preferences file " + m_path + " is not read (" + read.error + ").");
    m_map = nlohmann::ordered_json::object();
    try {
        auto parsed = nlohmann::ordered_json::parse(read.data);
        if (parsed.is_object())
            m_map = std::move(parsed);
    } catch (const nlohmann::json::exception&) {
        // unreadable content counts as no preferences; the file stays as it is
    }
    if (m_os == platform::Os::MacOS && read.ok()) {
        fs::permissions(p, fs::perms::all, fs::perm_options::replace | fs::perm_options::nofollow, ec);
    }
    m_loaded = true;
}

void Preferences::require_loaded() const {
    if (!m_loaded)
        throw KolvraneError("Load the preferences first by calling load(file).");
}

nlohmann::ordered_json Preferences::get(const std::string& name, nlohmann::ordered_json fallback) const {
    require_loaded();
    auto it = m_map.find(name);
    return it == m_map.end() ? fallback : *it;
}

void Preferences::set(const std::string& name, nlohmann::ordered_json value) {
    require_loaded();
    m_map[name] = std::move(value);
    const std::string text = dump_json(m_map, kOneLine);
    // Replaced whole, never written through a link planted at the name.
    if (const std::string error = platform::replace_file(m_path, text, 0666); !error.empty())
        throw KolvraneError("cannot write preferences file: " + m_path + ": " + error);
}

} // namespace frame

namespace preferences {

namespace {
frame::Preferences& instance() {
    static frame::Preferences prefs(get_preferences_path(), platform::current_os());
    return prefs;
}
} // namespace

std::string get_preferences_path() {
    return frame::get_panel_base_path("preferences.json");
}
void load() {
    instance().load();
}
nlohmann::ordered_json get(const std::string& name, nlohmann::ordered_json fallback) {
    return instance().get(name, std::move(fallback));
}
void set(const std::string& name, nlohmann::ordered_json value) {
    instance().set(name, std::move(value));
}

} // namespace preferences
