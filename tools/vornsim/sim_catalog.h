#pragma once
// The simulator's software catalogue, read from "catalog.json" in a folder:
//
//   {"bundles": {"<bundle slug>": {
//       "name": "...", "description": "...",
//       "device_code": "101",              optional: a device's bundle (first three digits of its
//                                          serial number); absent: a system-wide bundle
//       "os_types": ["win", "osx"],        optional: the systems it is offered to
//       "hw_versions": ["2"],              optional: the hardware versions it is offered to
//       "versions": [{"version": "1.0.0", "components": [
//           {"name": "...", "slug": "panel-kestra16", "version": "1.0.0", "changes": "...",
//            "file": "files/panel.txt",    a file or a folder (served as a zip archive) below
//                                          the catalogue folder
//            "os_types": ["win"],          optional
//            "chunked": true}              optional: its URL asks for a body without length
//       ]}]}}}
//
// Each served file gets its URL below "/software/" and its SHA-512. Other keys of a version
// or component object are passed on unchanged, and a component may give "url" and
// "hash_sha512" itself instead of "file", so that tests can offer malformed entries.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vornsim {

struct SimFile {
    std::string local_path;
    std::uint64_t size = 0;
    std::string sha512;
};

class SimCatalog {
public:
    using Json = nlohmann::ordered_json;

    SimCatalog() = default;
    /// Reads `dir`/catalog.json; throws SimError with the reason.
    static SimCatalog load(const std::string& dir, const std::string& work_dir);
    /// The same from a parsed catalogue whose files are relative to `base_dir`.
    static SimCatalog from_json(const Json& catalog, const std::string& base_dir,
                                const std::string& work_dir);

    /// The "software_bundles" object for one query; URLs start with `base_url`.
    Json software_bundles(const std::string& base_url, const std::string& os_type,
                          const std::string& device_sn, const std::string& hw_version) const;
    /// The served file at a (decoded) URL path, or nullptr.
    const SimFile* file(const std::string& url_path) const;
    /// URL paths of every served file.
    std::vector<std::string> file_paths() const;
    std::size_t bundle_count() const { return m_bundles.size(); }

private:
    struct Component {
        Json record; // the answer's object, without "url"/"hash_sha512" of served files
        std::vector<std::string> os_types;
        std::string url_path; // empty: "url" given in the record
        bool chunked = false;
    };
    struct Version {
        Json record; // without "components"
        std::vector<Component> components;
    };
    struct Bundle {
        std::string slug;
        Json record; // without "versions" and the filter keys
        std::string device_code;
        std::vector<std::string> os_types;
        std::vector<std::string> hw_versions;
        std::vector<Version> versions;
    };

    std::vector<Bundle> m_bundles;
    std::map<std::string, SimFile> m_files;
};

} // namespace vornsim
