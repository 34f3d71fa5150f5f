#include "flash/project_settings.h"

#include "frame/json_text.h"
#include "platform/raw_file.h"

#include <fstream>
#include <sstream>

namespace flash {

namespace {

constexpr const char* kDefaultProjectName = "Kolvrane Quilla Production";
constexpr std::size_t kMaxFileBytes = 1024 * 1024;

// Returns a table whose values are all strings, which programmer_id() relies on. An unsigned
// number is accepted and converted, so 801025775 becomes "801025775"; a negative number, a
// fraction or any other kind throws.
nlohmann::ordered_json parse_programmer_ids(const std::string& text) {
    // The false turns parse exceptions off, so bad JSON comes back as a discarded value and is
    // reported as SettingsError.
    auto table = nlohmann::ordered_json::parse(text, nullptr, false);
    if (table.is_discarded() || !table.is_object())
        throw SettingsError(std::string(kProgrammerIdsKey) + " is not a JSON object: " + text);
    for (auto& [label, id] : table.items()) {
        if (id.is_number_unsigned())
            id = std::to_string(id.get<unsigned long long>());
        if (!id.is_string())
            throw SettingsError(std::string(kProgrammerIdsKey) + ": the id of \"" + label + "\" is not text");
    }
    return table;
}

} // namespace

// The keys here also decide which ones apply() accepts, so they must match keys(): one missing
// there would be neither saved nor loaded.
ProjectSettings::ProjectSettings()
    : m_values(Json{{"project_name", kDefaultProjectName},
                    {"report_folder", "REPORTS"},
                    {"JLink_Path", "C:\\Program Files (x86)\\SEGGER\\JLink"},
                    {"LatticeFPGA_Path", "C:\\lscc\\Programmer\\3.11_x64\\bin\\nt64"},
                    {"OpenOCD_Path", "C:\\arm_tools\\openocd-0.10.0"},
                    {"FlashCat_Path", ""},
                    {kProgrammerIdsKey, Json{{"ATMEL", "801025780"}, {"IMX", "801025775"}}}}) {}

const std::vector<std::string>& ProjectSettings::keys() {
    static const std::vector<std::string> keys = {"project_name",     "report_folder", "JLink_Path",
                                                  "LatticeFPGA_Path", "OpenOCD_Path",  "FlashCat_Path",
                                                  kProgrammerIdsKey};
    return keys;
}

std::string ProjectSettings::text(const std::string& key) const {
    if (!m_values.contains(key))
        return {};
    const Json& value = m_values.at(key);
    return value.is_string() ? value.get<std::string>() : frame::dump_json(value);
}

void ProjectSettings::apply(const std::string& key, const std::string& text) {
    if (!m_values.contains(key))
        throw SettingsError("Unknown station setting " + key);
    // If the table is refused, the exception leaves the previous one in place.
    m_values[key] = key == kProgrammerIdsKey ? parse_programmer_ids(text) : Json(text);
}

std::string ProjectSettings::tool_folder(const std::string& tool) const {
    // "JLink" reads "JLink_Path"; a tool without such a setting gets an empty folder.
    return text(tool + "_Path");
}

std::optional<std::string> ProjectSettings::programmer_id(const std::string& label) const {
    const Json& table = m_values.at(kProgrammerIdsKey);
    if (!table.contains(label))
        return std::nullopt;
    std::string id = table.at(label).get<std::string>();
    // An empty id, as set_empty_programmer_ids() writes it, counts as not set.
    if (id.empty())
        return std::nullopt;
    return id;
}

void ProjectSettings::set_empty_programmer_ids(const std::vector<std::string>& labels) {
    // Starts from an empty object, so earlier ids are dropped and a repeated label yields one
    // entry.
    Json table = Json::object();
    for (const auto& label : labels)
        table[label] = "";
    m_values[kProgrammerIdsKey] = table;
}

ProjectSettings::Json ProjectSettings::to_json() const {
    Json out = Json::object();
    for (const auto& key : keys())
        out[key] = text(key);
    return out;
}

ProjectSettings ProjectSettings::from_json(const Json& data) {
    if (!data.is_object())
        throw SettingsError("The station settings are not a JSON object");
    ProjectSettings settings;
    // Walks the known keys, so unknown ones in the data are ignored. The programmer table must be
    // a string here too; a plain JSON object is refused.
    for (const auto& key : keys()) {
        if (!data.contains(key))
            continue;
        if (!data.at(key).is_string())
            throw SettingsError("The station setting " + key + " is not text");
        settings.apply(key, data.at(key).get<std::string>());
    }
    return settings;
}

ProjectSettings ProjectSettings::load(const std::filesystem::path& path) {
    // Only a regular file, never through a link or from a FIFO planted in the data folder.
    const auto read = platform::read_regular_file(path.string(), kMaxFileBytes);
    if (read.status == platform::ReadStatus::TooLarge)
        throw SettingsError(path.string() + " is larger than " + std::to_string(kMaxFileBytes) + " bytes");
    if (!read.ok())
        throw SettingsError("Cannot read " + path.string() + ": " + read.error);
    const Json data = Json::parse(read.data, nullptr, false);
    if (data.is_discarded())
        throw SettingsError(path.string() + " is not valid JSON");
    return from_json(data);
}

void ProjectSettings::save(const std::filesystem::path& path) const {
    const std::string error =
        platform::replace_file(path.string(), frame::dump_json(to_json(), {.indent = 4}), 0644);
    if (!error.empty())
        throw SettingsError("Cannot write " + path.string() + ": " + error);
}

} // namespace flash
