#pragma once
// The report of the latest published versions: the maker's web portal's control-panel
// downloads per device and platform, and the firmware service's bundle list. Both answers
// are read as data only.
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace launcher {

/// Cells of one row: column key to value, in order of first occurrence.
using VersionRow = std::vector<std::pair<std::string, std::string>>;
/// Row key to its cells, rows in order of first occurrence.
using VersionTable = std::vector<std::pair<std::string, VersionRow>>;

/// The table as text: a header "name" centred in 20, then "," and each column centred in 8;
/// then a line per row. Columns sorted as versions when every one is a version, else in order
/// of first occurrence.
std::string format_version_table(const VersionTable& table);

/// Adds the highest "version" per "platform" of one download-list answer to the row `slug`.
/// Throws on an answer of the wrong shape.
void add_panel_downloads(VersionTable& table, const std::string& slug, const std::string& answer);

/// The firmware bundle list (a list of objects with "hw_devices" and "bundle_id"): per device
/// name and hardware revision the highest "bundle_id". Throws on an answer that is not such a list.
VersionTable firmware_table(const std::string& answer);

struct PublishedSources {
    /// GET of a full address; the body, or an error thrown.
    std::function<std::string(const std::string& url)> fetch;
    std::string portal;   ///< the web portal's address
    std::string firmware; ///< the firmware service's address
    static PublishedSources from_settings();
};

/// The window's title: the portal's name.
std::string published_versions_title();

/// The whole text the window shows; failed fetches are logged and skipped.
std::string published_versions_text(const PublishedSources& sources);

} // namespace launcher
