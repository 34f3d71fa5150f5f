#pragma once
// The station settings of a flash-software component, kept in "_settings.json" in its versions
// folder: the report folder, where each programmer tool lives and which probe serves which
// rule label.
#include "frame/errors.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace flash {

inline constexpr const char* kSettingsFileName = "_settings.json";
inline constexpr const char* kProgrammerIdsKey = "LABELS_TO_PROGRAMMER_ID";

/// A settings file or value that cannot be read.
class SettingsError : public frame::KolvraneError {
public:
    using KolvraneError::KolvraneError;
};

class ProjectSettings {
public:
    using Json = nlohmann::ordered_json;

    /// The defaults.
    ProjectSettings();

    /// The keys in their file order.
    static const std::vector<std::string>& keys();

    /// The value of `key` as text (the programmer table as JSON text).
    std::string text(const std::string& key) const;
    /// Sets `key` from its text; SettingsError for an unknown key or a programmer table that is
    /// no JSON object of texts.
    void apply(const std::string& key, const std::string& text);

    /// The folder of the tool named `tool` (its "_Path" setting); empty when unknown.
    std::string tool_folder(const std::string& tool) const;
    /// The probe id for a rule label, when one is set and not empty.
    std::optional<std::string> programmer_id(const std::string& label) const;
    /// Replaces the programmer table by one that maps each label to an empty id.
    void set_empty_programmer_ids(const std::vector<std::string>& labels);

    /// The file form: every key in order, the programmer table as a text holding its JSON.
    Json to_json() const;
    /// From the file form; keys that are missing keep their defaults. SettingsError for a
    /// value of the wrong kind.
    static ProjectSettings from_json(const Json& data);

    /// Reads `path`; SettingsError when it is missing or malformed.
    static ProjectSettings load(const std::filesystem::path& path);
    /// Writes `path` in one step; SettingsError when that fails.
    void save(const std::filesystem::path& path) const;

private:
    Json m_values; // key -> text, and the programmer table as an object
};

} // namespace flash
