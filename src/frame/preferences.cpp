/*
 * Keeps a map of user choices in memory and mirrors it in a JSON file. A load must succeed first,
 * as get and set throw until then. Reads are answered from the map alone, while each set writes
 * the whole map back to disk. The free functions at the end forward to one object shared by the
 * process, built on first use.
 */
#include "frame/preferences.h"

#include "frame/json_text.h"
#include "frame/locations.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace fs = std::filesystem;

namespace frame {

void Preferences::load() {
    fs::path p(m_path);
    if (p.has_parent_path())
        fs::create_directories(p.parent_path());
    // Opening for output would empty an existing file, so only a missing one is created.
    if (!fs::exists(p))
        std::ofstream(p, std::ios::binary).close();
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    m_map = nlohmann::ordered_json::object();
    // An empty file fails to parse, and valid JSON such as [1, 2] is not an object; both leave the
    // map just cleared.
    try {
        auto parsed = nlohmann::ordered_json::parse(ss.str());
        if (parsed.is_object())
            m_map = std::move(parsed);
    } catch (const nlohmann::json::exception&) {
        // unreadable content counts as no preferences; the file stays as it is
    }
    if (m_os == platform::Os::MacOS) {
        std::error_code ec;
        fs::permissions(p, fs::perms::all, ec);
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
    std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    // Checked after close, because buffered bytes may be written, and fail, only then. The new
    // value stays in the map even when this throws.
    if (!out)
        throw KolvraneError("cannot write preferences file: " + m_path);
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
