#include "launcher/published_versions.h"

#include "dev/device_catalog.h"
#include "frame/errors.h"
#include "frame/locations.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "toolkit/http_client.h"
#include "toolkit/version.h"

#include <algorithm>
#include <chrono>

namespace launcher {

using Json = nlohmann::ordered_json;

namespace {

// Text that fills the width is returned whole, so a long name widens its line instead of being
// cut. For an even width an odd space goes to the right: "mac" in 8 gets 2 before and 3 after. For
// an odd width it goes to the left: "ab" in 5 gets 2 and 1.
std::string centred(const std::string& text, std::size_t width) {
    if (text.size() >= width)
        return text;
    const std::size_t pad = width - text.size();
    const std::size_t left = pad / 2 + (pad & width & 1);
    return std::string(left, ' ') + text + std::string(pad - left, ' ');
}

bool higher(const std::string& a, const std::string& b) {
    // An empty cell is a new one, so the first version offered fills it.
    if (b.empty())
        return true;
    // As versions 1.10.0 is above 1.9.0, which a text comparison would reverse. Text order is used
    // only when either side is not a valid version.
    if (toolkit::version::valid(a) && toolkit::version::valid(b))
        return toolkit::version(a) > toolkit::version(b);
    return a > b;
}

// Takes a string without the quotes that dump would add; a number such as 57 becomes the text 57.
std::string text_of(const Json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// Use the returned reference before adding another cell, since growing the row may move its cells.
// The same goes for row_of and the table.
std::string& cell_of(VersionRow& row, const std::string& column) {
    for (auto& [c, value] : row)
        if (c == column)
            return value;
    row.push_back({column, {}});
    return row.back().second;
}

VersionRow& row_of(VersionTable& table, const std::string& key) {
    for (auto& [k, row] : table)
        if (k == key)
            return row;
    table.push_back({key, {}});
    return table.back().second;
}

// A list literal of the firmware service, which may be written with single quotes and the
// words True, False and None; turned into JSON text, never evaluated.
std::string literal_to_json(const std::string& in) {
    std::string out;
    for (std::size_t k = 0; k < in.size(); ++k) {
        const char c = in[k];
        // A string ends at the kind of quote that opened it. A double quote inside single quotes
        // is content and gets a backslash, so that it does not end the JSON string.
        if (c == '\'' || c == '"') {
            out += '"';
            for (++k; k < in.size() && in[k] != c; ++k) {
                // An escape is copied as a pair, so an escaped quote does not end the string
                // early.
                if (in[k] == '\\' && k + 1 < in.size()) {
                    out += in[k];
                    out += in[++k];
                } else if (in[k] == '"') {
                    out += "\\\"";
                } else {
                    out += in[k];
                }
            }
            out += '"';
        } else if (in.compare(k, 4, "True") == 0) {
            out += "true";
            // The loop's own step takes the fourth letter. Words inside strings do not get here,
            // because the branch above has consumed them.
            k += 3;
        } else if (in.compare(k, 5, "False") == 0) {
            out += "false";
            k += 4;
        } else if (in.compare(k, 4, "None") == 0) {
            out += "null";
            k += 3;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

std::string format_version_table(const VersionTable& table) {
    std::vector<std::string> columns;
    for (const auto& [key, row] : table)
        for (const auto& [column, value] : row)
            if (std::find(columns.begin(), columns.end(), column) == columns.end())
                columns.push_back(column);
    if (std::all_of(columns.begin(), columns.end(),
                    [](const std::string& c) { return toolkit::version::valid(c); }))
        std::stable_sort(columns.begin(), columns.end(), [](const std::string& a, const std::string& b) {
            return toolkit::version(a) < toolkit::version(b);
        });
    std::string out = centred("name", 20);
    for (const auto& c : columns)
        out += "," + centred(c, 8);
    out += "\n";
    for (const auto& [key, row] : table) {
        out += centred(key, 20);
        for (const auto& c : columns) {
            auto it = std::find_if(row.begin(), row.end(), [&](const auto& cell) { return cell.first == c; });
            out += "," + (it == row.end() ? std::string(8, ' ') : centred(it->second, 8));
        }
        out += "\n";
    }
    return out;
}

void add_panel_downloads(VersionTable& table, const std::string& slug, const std::string& answer) {
    const Json list = Json::parse(answer);
    if (!list.is_array())
        throw frame::KolvraneError("the download list is not a list");
    for (const Json& item : list) {
        if (!item.is_object() || !item.contains("platform") || !item.contains("version"))
            continue;
        // The row is made only once a usable item is found, so a slug without downloads does not
        // appear in the table.
        auto& row = row_of(table, slug);
        const std::string platform = text_of(item["platform"]), version = text_of(item["version"]);
        if (auto& cell = cell_of(row, platform); higher(version, cell))
            cell = version;
    }
}

VersionTable firmware_table(const std::string& answer) {
    // Strict JSON is tried first, without exceptions; only a text that fails is converted and
    // parsed again. That second parse throws if the text is still unreadable.
    Json list = Json::parse(answer, nullptr, false);
    if (list.is_discarded())
        list = Json::parse(literal_to_json(answer));
    if (!list.is_array())
        throw frame::KolvraneError("the firmware bundle list is not a list");
    VersionTable table;
    for (const Json& entry : list) {
        if (!entry.is_object() || !entry.contains("hw_devices") || !entry["hw_devices"].is_array() ||
            entry["hw_devices"].empty() || !entry.contains("bundle_id"))
            continue;
        const Json& device = entry["hw_devices"][0];
        if (!device.is_object() || !device.contains("name") || !device.contains("hw_revs") ||
            !device["hw_revs"].is_array())
            continue;
        auto& row = row_of(table, text_of(device["name"]));
        const std::string id = text_of(entry["bundle_id"]);
        // One bundle covers several revisions. If bundle 12 lists A and B and bundle 14 lists only
        // B, the row ends with A at 12 and B at 14, whichever comes first.
        for (const Json& rev : device["hw_revs"]) {
            auto& cell = cell_of(row, text_of(rev));
            if (higher(id, cell))
                cell = id;
        }
    }
    return table;
}

PublishedSources PublishedSources::from_settings() {
    auto& s = settingskit::settings();
    PublishedSources sources;
    sources.portal = s.get_or("CP_SERVER", frame::endpoints::cp_server_production).get<std::string>();
    sources.firmware = s.get_or("FWU_SERVER", frame::endpoints::fwu_server_production).get<std::string>();
    std::string ca = s.get_or("DOWNLOAD_CA_FILE", "").get<std::string>();
    sources.fetch = [ca](const std::string& url) {
        toolkit::HttpClient client;
        toolkit::HttpOptions options;
        options.ca_file = ca;
        // The report fetches its addresses one after another, so these limits bound how long each
        // unresponsive server can hold it up.
        options.connect_timeout = std::chrono::seconds(5);
        options.timeout = std::chrono::seconds(20);
        const auto response = client.get(url, options);
        // An error status throws, so that an error page is not parsed as a version list.
        if (!response.ok())
            throw frame::KolvraneError("HTTP " + std::to_string(response.status) + " for " + url);
        return response.body;
    };
    return sources;
}

std::string published_versions_title() {
    return settingskit::settings()
        .get_or("WEB_PORTAL_NAME", frame::endpoints::web_portal_name)
        .get<std::string>();
}

std::string published_versions_text(const PublishedSources& sources) {
    const std::string rule(100, '-');
    const std::string separator = "\n" + rule + "\n";
    std::string out = "Supported devices:" + separator;
    for (const auto& [slug, name] : dev::devices())
        out += slug + "\n";
    out += separator + "PANELS:" + separator;
    VersionTable panels;
    for (const auto& info : dev::dev_info())
        for (const char* platform : {"windows", "mac"}) {
            const std::string url =
                sources.portal + "/api/downloads/" + info.slug + "/control_panel/" + platform + "/0/";
            try {
                add_panel_downloads(panels, info.slug, sources.fetch(url));
            } catch (const std::exception& ex) {
                frame::e(frame::describe_exception(ex));
            }
        }
    out += format_version_table(panels);
    out += rule + "\n";
    try {
        out += format_version_table(firmware_table(sources.fetch(sources.firmware + "?cmd=get_bundles")));
    } catch (const std::exception& ex) {
        frame::e(frame::describe_exception(ex));
    }
    return out;
}

} // namespace launcher
