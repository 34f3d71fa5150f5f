#pragma once
// The process-wide settings object: assigned values, then the catalogue of one-value
// files, then an optional provider file, then fallbacks registered by code.
#include "frame/errors.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace settingskit {

using Value = nlohmann::ordered_json;

/// The settings object cannot be created: missing catalogue folder, unparsable catalogue
/// file or provider.
class ImproperlyConfigured : public frame::KolvraneError {
public:
    using KolvraneError::KolvraneError;
};

/// Lookup of a setting that no source holds.
class SettingNotFound : public frame::LookupError {
public:
    explicit SettingNotFound(std::string_view name);
};

/// Parses the stripped content of one catalogue file; throws ImproperlyConfigured
/// "content cannot be parsed: {}" when no form accepts it.
Value parse_catalog_value(std::string_view content);

/// Read-only map of the catalogue folder, one setting per regular file.
class SettingsCatalog {
public:
    SettingsCatalog() = default;
    /// Reads every regular file of `folder`; throws ImproperlyConfigured.
    static SettingsCatalog load(const std::string& folder);

    const Value* find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    const Value& at(std::string_view name) const;
    Value get(std::string_view name, Value fallback = nullptr) const;
    std::size_t size() const { return m_values.size(); }
    /// Names and values in the order read (file names sorted).
    const Value& items() const { return m_values; }
    bool operator==(const Value& map) const { return m_values == map; }
    bool operator==(const SettingsCatalog& other) const { return m_values == other.m_values; }

private:
    Value m_values = Value::object();
};

class Settings {
public:
    /// From the environment: "SETTINGSKIT_CATALOG" (folder) and "SETTINGSKIT_MODULE" (provider
    /// file holding one JSON object). Throws ImproperlyConfigured.
    static Settings from_environment();
    Settings(SettingsCatalog catalog, Value provider = Value::object());
    Settings(const Settings&) = delete;
    Settings(Settings&& other) noexcept;

    /// Value of the first source that holds `name`; throws SettingNotFound.
    Value get(std::string_view name) const;
    /// Value of `name`, or `fallback` when no source holds it.
    Value get_or(std::string_view name, Value fallback) const;
    bool has(std::string_view name) const;

    /// Truth of the value (false, 0, empty text, empty list and empty are false).
    bool flag(std::string_view name) const;
    /// Text of a text value; other values in their JSON form, empty for none.
    std::string text(std::string_view name) const;
    long long integer(std::string_view name) const;
    double real(std::string_view name) const;

    void set(std::string_view name, Value value);
    void setfallback(std::string_view name, Value value);

    const SettingsCatalog& catalog() const { return m_catalog; }

    /// Changes whenever any settings object is made or gets a value or fallback: what was read
    /// from `settings()` under one generation is still current while it stays the same.
    static std::uint64_t generation();

private:
    const Value* lookup(std::string_view name) const;

    mutable std::shared_mutex m_mutex;
    Value m_assigned = Value::object();
    SettingsCatalog m_catalog;
    Value m_provider;
    Value m_fallbacks = Value::object();
};

/// Truth of a setting value.
bool truthy(const Value& v);

/// The process-wide settings, created from the environment on first use.
Settings& settings();

/// Creates the process-wide settings anew from the environment (tests, and start-up after
/// it has set the environment). Earlier references stay valid but are no longer updated.
Settings& reload_settings();

} // namespace settingskit
