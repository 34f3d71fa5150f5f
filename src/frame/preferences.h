#pragma once
// A small JSON file of user choices ("preferences.json" in the application's slug folder).
#include "frame/errors.h"
#include "platform/os.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace frame {

class Preferences {
public:
    /// A preferences file larger than this is not read.
    static constexpr std::uint64_t kMaxFileBytes = 1u << 20;

    Preferences(std::string path, platform::Os os) : m_path(std::move(path)), m_os(os) {}

    const std::string& path() const { return m_path; }
    /// Creates the folder chain and an empty file when missing, then reads the file; content
    /// that is empty or not JSON gives an empty map and the file is left as it is.
    void load();
    bool loaded() const { return m_loaded; }
    nlohmann::ordered_json get(const std::string& name, nlohmann::ordered_json fallback = nullptr) const;
    /// Stores the value and rewrites the whole file at once.
    void set(const std::string& name, nlohmann::ordered_json value);

private:
    void require_loaded() const;
    std::string m_path;
    platform::Os m_os;
    bool m_loaded = false;
    nlohmann::ordered_json m_map = nlohmann::ordered_json::object();
};

} // namespace frame

/// The application's own preferences file.
namespace preferences {
std::string get_preferences_path();
void load();
nlohmann::ordered_json get(const std::string& name, nlohmann::ordered_json fallback = nullptr);
void set(const std::string& name, nlohmann::ordered_json value);
} // namespace preferences
