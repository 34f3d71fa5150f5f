#pragma once
// What an installation is asked to install: per entry, the device it is for (or none) and a
// bundle that holds only the version to install. The key is the entry's stored form: the
// device's serial number, or a key that is no serial number.
#include "sw_bundle/bundle_of_versions.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace update {

/// The key of the automatic manager-server installation.
inline constexpr const char* kServerKey = "not_a_serial_number";

/// 13 decimal digits.
bool is_serial_key(const std::string& key);

struct SelectionEntry {
    /// A device entry when `key` is a serial number, one without a device otherwise.
    SelectionEntry(std::string key, sw_bundle::BundleOfVersions bundle);
    SelectionEntry(std::string key, std::optional<std::string> serial, sw_bundle::BundleOfVersions bundle);

    /// The serial number, or a key of another length (stored as it is).
    std::string key;
    /// The device the bundle is for; none for software of the computer.
    std::optional<std::string> serial;
    sw_bundle::BundleOfVersions bundle;

    static SelectionEntry for_device(const std::string& serial, sw_bundle::BundleOfVersions bundle);
    static SelectionEntry without_device(const std::string& key, sw_bundle::BundleOfVersions bundle);
    /// A device entry when `key` is a serial number, one without a device otherwise.
    static SelectionEntry from_key(const std::string& key, sw_bundle::BundleOfVersions bundle);
};

using Selection = std::vector<SelectionEntry>;

/// "999" and 8 random bytes read as a little-endian number; never 13 long, never a key of `taken`.
std::string no_device_key(const Selection& taken);

/// The stored form {key: bundle data}.
nlohmann::ordered_json selection_data(const Selection& selection);

} // namespace update
