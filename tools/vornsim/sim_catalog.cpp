/*
 * Turns a catalogue in JSON into bundles and a table of files to serve, then answers queries from
 * that memory. Loading checks the structure, builds zip archives and firmware bundles in the work
 * folder, and records the size and digest of each file under its URL path. A query filters
 * bundles, versions and components by device, system and hardware, and adds addresses and digests
 * to the records that have a file. The link between both halves is the unencoded URL path: a
 * component that has one always has an entry in the file table, so the loader must keep the two in
 * step.
 */
#include "sim_catalog.h"

#include "sim_errors.h"
#include "sim_firmware_bundle.h"
#include "toolkit/http_client.h"
#include "toolkit/sha512.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace vornsim {

namespace {

using Json = nlohmann::ordered_json;

// A missing key and an empty list give the same result, an empty vector, which offered() reads as
// no restriction. Anything other than a list of texts is refused, with `where` naming the place in
// the catalogue.
std::vector<std::string> text_list(const Json& object, const char* key, const std::string& where) {
    std::vector<std::string> out;
    if (!object.contains(key))
        return out;
    const Json& list = object[key];
    if (!list.is_array())
        throw SimError(where + ": \"" + key + "\" must be a list of texts");
    for (const auto& item : list) {
        if (!item.is_string())
            throw SimError(where + ": \"" + key + "\" must be a list of texts");
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::string text(const Json& object, const char* key, const std::string& where) {
    if (!object.contains(key) || !object[key].is_string())
        throw SimError(where + ": \"" + key + "\" must be a text");
    return object[key].get<std::string>();
}

// An empty list allows everything: {} with "mac" is offered, {"windows"} with "mac" is not. The
// comparison is exact, including case.
bool offered(const std::vector<std::string>& allowed, const std::string& value) {
    return allowed.empty() || std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// A file or folder named in the catalogue, which must lie inside the catalogue folder.
fs::path inside(const fs::path& base, const std::string& relative, const std::string& where) {
    const fs::path root = fs::weakly_canonical(base);
    // Both paths are resolved first, so ".." and symbolic links can't hide where the file really
    // lies. An absolute `relative` replaces the root here and passes only if it still leads into
    // the folder.
    const fs::path full = fs::weakly_canonical(root / relative);
    // Compares whole path elements, not characters. With the root /data/cat, the path /data/cat2/x
    // differs at "cat2" and is refused, although the text begins the same. Reaching the end of
    // `root` means that all its elements matched.
    auto [end, _] = std::mismatch(root.begin(), root.end(), full.begin(), full.end());
    if (end != root.end())
        throw SimError(where + ": \"" + relative + "\" lies outside the catalogue folder");
    // weakly_canonical() accepts paths that don't exist, so existence needs its own check.
    if (!fs::exists(full))
        throw SimError(where + ": \"" + relative + "\" does not exist");
    return full;
}

// A folder as a zip archive: entries sorted, fixed times, so the digest stays the same.
void zip_folder(const fs::path& folder, const fs::path& target) {
    std::vector<fs::path> files;
    // Only regular files are collected, so an empty folder leaves no trace in the archive. The
    // order of iteration is unspecified, hence the sort below.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    fs::create_directories(target.parent_path());
    archive* out = archive_write_new();
    archive_write_set_format_zip(out);
    if (archive_write_open_filename(out, target.c_str()) != ARCHIVE_OK) {
        // The error text belongs to the archive object, so it is copied before the object is
        // freed.
        std::string error = archive_error_string(out) ? archive_error_string(out) : "";
        archive_write_free(out);
        throw SimError("cannot write " + target.string() + ": " + error);
    }
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream data;
        data << in.rdbuf();
        // Each file is read whole into memory, because its size must be known before the header is
        // written.
        const std::string content = data.str();
        archive_entry* entry = archive_entry_new();
        // Entry names are relative to the folder and use forward slashes, so the location of the
        // catalogue doesn't affect the digest.
        archive_entry_set_pathname(entry, fs::relative(file, folder).generic_string().c_str());
        archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
        archive_entry_set_filetype(entry, AE_IFREG);
        // Of the permissions only the owner's execute bit counts. A file with mode 0700 is stored
        // as 0755 and one with 0600 as 0644, so other differences between checkouts don't change
        // the digest.
        const bool executable = (fs::status(file).permissions() & fs::perms::owner_exec) != fs::perms::none;
        archive_entry_set_perm(entry, executable ? 0755 : 0644);
        archive_entry_set_mtime(entry, 1700000000, 0);
        archive_write_header(out, entry);
        archive_write_data(out, content.data(), content.size());
        archive_entry_free(entry);
    }
    // Closing writes the zip's central directory, so it must come before the archive is freed and
    // the file is hashed.
    archive_write_close(out);
    archive_write_free(out);
}

// A firmware bundle in the real format made from its description ({"bundle_id", "parts": [{"name",
// "type", "rev", "size"}]}): the parts' bytes follow from their names and the bundle id, so the
// same description always makes the same file and digest.
void make_firmware_bundle(const Json& spec, const fs::path& target, const std::string& where) {
    if (!spec.is_object() || !spec.contains("parts") || !spec["parts"].is_array() || spec["parts"].empty())
        throw SimError(where + ": \"firmware_bundle\" must be an object with a non-empty \"parts\" list");
    const std::string id = text(spec, "bundle_id", where + " firmware_bundle");
    std::vector<devsim::BundlePart> parts;
    for (const auto& p : spec["parts"]) {
        const std::string pwhere = where + " firmware_bundle part";
        // The types are tested before the values are read, so a wrong one gives this message
        // instead of a JSON exception. The upper limit is inclusive: 64 << 20 is 67,108,864 bytes.
        if (!p.is_object() || !p.contains("type") || !p["type"].is_number_integer() || !p.contains("size") ||
            !p["size"].is_number_integer() || p["size"].get<std::int64_t>() <= 0 ||
            p["size"].get<std::int64_t>() > (64 << 20))
            throw SimError(pwhere +
                           ": needs \"name\", an integer \"type\" and a \"size\" of 1 byte to 64 MiB");
        devsim::BundlePart part;
        part.name = text(p, "name", pwhere);
        part.type = p["type"].get<int>();
        // Kept as JSON, so a revision may be a number or a text. It is 1 if absent.
        part.rev = p.value("rev", Json(1));
        part.data.resize(static_cast<std::size_t>(p["size"].get<std::int64_t>()));
        // The seed combines the checksums of the bundle id and the part's name, so the same part
        // name gets different bytes under another id whose checksum differs. Type, revision and
        // size don't enter it: a larger size only continues the same sequence.
        std::uint32_t x =
            devsim::crc32_of(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()) ^
            devsim::crc32_of(reinterpret_cast<const std::uint8_t*>(part.name.data()), part.name.size());
        for (auto& b : part.data) {
            // A 32-bit xorshift step, of which the lowest byte is kept. Changing the shifts or the
            // seed changes every generated bundle and its digest.
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<std::uint8_t>(x);
        }
        parts.push_back(std::move(part));
    }
    fs::create_directories(target.parent_path());
    devsim::write_firmware_bundle(target.string(), id, parts);
}

// "/a b/c" -> "/a%20b/c": each segment percent-encoded.
std::string encode_path(const std::string& path) {
    std::string out;
    std::size_t from = 0;
    while (from < path.size()) {
        auto slash = path.find('/', from + 1);
        const std::string segment =
            path.substr(from + 1, slash == std::string::npos ? std::string::npos : slash - from - 1);
        out += "/" + toolkit::url_escape(segment);
        if (slash == std::string::npos)
            break;
        from = slash;
    }
    return out;
}

// Replaces every byte other than letters, digits, '.', '-' and '_' by '_', so "a b/1" becomes
// "a_b_1". Slashes go too, which keeps the result a single file name. The cast is needed because
// isalnum() is undefined for negative values.
std::string safe_name(std::string name) {
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
            c = '_';
    return name;
}

} // namespace

// Reads catalog.json from `dir`, which also becomes the base for the files it names. A missing
// file and invalid JSON both end in a SimError with the path.
SimCatalog SimCatalog::load(const std::string& dir, const std::string& work_dir) {
    const fs::path file = fs::path(dir) / "catalog.json";
    std::ifstream in(file);
    if (!in)
        throw SimError("cannot read " + file.string());
    Json catalog;
    try {
        catalog = Json::parse(in);
    } catch (const nlohmann::json::exception& e) {
        throw SimError(file.string() + " is not valid JSON: " + e.what());
    }
    return from_json(catalog, dir, work_dir);
}

SimCatalog SimCatalog::from_json(const Json& catalog, const std::string& base_dir,
                                 const std::string& work_dir) {
    SimCatalog out;
    if (!catalog.is_object() || !catalog.contains("bundles") || !catalog["bundles"].is_object())
        throw SimError("the catalogue must be an object with a \"bundles\" object");
    for (const auto& [slug, data] : catalog["bundles"].items()) {
        const std::string where = "bundle " + slug;
        if (!data.is_object() || !data.contains("versions") || !data["versions"].is_array())
            throw SimError(where + ": must be an object with a \"versions\" list");
        Bundle bundle;
        bundle.slug = slug;
        // An empty code marks a bundle that belongs to no device. software_bundles() offers it
        // only when asked without a serial number.
        bundle.device_code = data.contains("device_code") ? text(data, "device_code", where) : "";
        bundle.os_types = text_list(data, "os_types", where);
        bundle.hw_versions = text_list(data, "hw_versions", where);
        // Keys with a field of their own are taken out of the record. All others stay and reach
        // the answers unchanged, so new descriptive keys need no code here.
        bundle.record = data;
        for (const char* key : {"versions", "device_code", "os_types", "hw_versions"})
            bundle.record.erase(key);
        for (const auto& v : data["versions"]) {
            if (!v.is_object() || !v.contains("components") || !v["components"].is_array())
                throw SimError(where + ": every version must be an object with a \"components\" list");
            Version version;
            version.record = v;
            version.record.erase("components");
            // Used in messages only. dump() also copes with a version that isn't a text.
            const std::string version_text = v.value("version", Json("?")).dump();
            for (const auto& c : v["components"]) {
                const std::string cwhere =
                    where + " " + version_text + " component " + c.value("slug", Json()).dump();
                if (!c.is_object())
                    throw SimError(cwhere + ": must be an object");
                Component component;
                component.record = c;
                component.os_types = text_list(c, "os_types", cwhere);
                component.chunked = c.value("chunked", false);
                for (const char* key : {"file", "firmware_bundle", "os_types", "chunked"})
                    component.record.erase(key);
                // A component with neither key is passed on as a record without a served file,
                // keeping whatever address it carries itself.
                if (c.contains("file") || c.contains("firmware_bundle")) {
                    const std::string cslug = text(c, "slug", cwhere);
                    const std::string cversion = text(c, "version", cwhere);
                    fs::path source;
                    // A firmware description takes precedence over "file". Slug "panel-kestra16"
                    // with version "1.1.0" gives archives/panel-kestra16-1.1.0.zip in the work
                    // folder.
                    if (c.contains("firmware_bundle")) {
                        source = fs::path(work_dir) / "archives" /
                                 (safe_name(cslug) + "-" + safe_name(cversion) + ".zip");
                        make_firmware_bundle(c["firmware_bundle"], source, cwhere);
                    } else {
                        source = inside(base_dir, text(c, "file", cwhere), cwhere);
                    }
                    // A folder is served as a zip and a single file as it is. A generated firmware
                    // bundle is already a file and skips this.
                    if (fs::is_directory(source)) {
                        fs::path zip = fs::path(work_dir) / "archives" /
                                       (safe_name(cslug) + "-" + safe_name(cversion) + ".zip");
                        zip_folder(source, zip);
                        source = zip;
                    }
                    // The slug's first two parts form the path: "panel-kestra16-x" gives type
                    // "panel" and target "kestra16", the rest being dropped. A slug without a
                    // dash, such as "managerserver", is the type as a whole and gets the target
                    // "all".
                    const auto dash = cslug.find('-');
                    const std::string type = cslug.substr(0, dash);
                    std::string target = dash == std::string::npos ? "" : cslug.substr(dash + 1);
                    target = target.substr(0, target.find('-'));
                    const std::string path = "/software/" + type + "/" + (target.empty() ? "all" : target) +
                                             "/" + cversion + "/" + source.filename().string();
                    // Several components may share one file, but a path can lead to one local file
                    // only. Without this check the later entry would replace the earlier one,
                    // whose component would then be given the wrong digest.
                    auto known = out.m_files.find(path);
                    if (known != out.m_files.end() && known->second.local_path != source.string())
                        throw SimError(cwhere + ": two different files would be served at " + path);
                    // Size and digest are taken once, here. If the file changes on disk
                    // afterwards, the answers keep the old digest until the catalogue is loaded
                    // again.
                    out.m_files[path] =
                        SimFile{source.string(), fs::file_size(source), toolkit::file_sha512(source)};
                    component.url_path = path;
                }
                version.components.push_back(std::move(component));
            }
            bundle.versions.push_back(std::move(version));
        }
        out.m_bundles.push_back(std::move(bundle));
    }
    return out;
}

Json SimCatalog::software_bundles(const std::string& base_url, const std::string& os_type,
                                  const std::string& device_sn, const std::string& hw_version) const {
    Json answer = Json::object();
    // The device code is the first three characters of the serial: "2100000000015" gives "210". A
    // shorter serial is used whole.
    const std::string code = device_sn.substr(0, 3);
    for (const auto& bundle : m_bundles) {
        // Without a serial only bundles without a code match. With one the codes must be equal, so
        // bundles without a code are left out.
        if (device_sn.empty() ? !bundle.device_code.empty() : bundle.device_code != code)
            continue;
        if (!offered(bundle.os_types, os_type))
            continue;
        // An unknown hardware version doesn't restrict anything, whereas an empty `os_type` fits
        // only entries without a list of systems.
        if (!hw_version.empty() && !offered(bundle.hw_versions, hw_version))
            continue;
        Json versions = Json::array();
        for (const auto& version : bundle.versions) {
            Json components = Json::array();
            for (const auto& component : version.components) {
                if (!offered(component.os_types, os_type))
                    continue;
                // Works on a copy, because the address depends on `base_url` and the stored record
                // must stay as loaded.
                Json record = component.record;
                if (!component.url_path.empty()) {
                    // Only the address is encoded; the lookup below uses the plain path, which is
                    // the key of the table. The query is added after encoding so that its '?'
                    // isn't escaped.
                    std::string url = base_url + encode_path(component.url_path);
                    if (component.chunked)
                        url += "?chunked=1";
                    record["url"] = url;
                    record["hash_sha512"] = m_files.at(component.url_path).sha512;
                }
                components.push_back(std::move(record));
            }
            // Drops a version whose components were all filtered out, but keeps one that had none
            // in the catalogue to begin with.
            if (components.empty() && !version.components.empty())
                continue; // nothing of it for this system
            Json record = version.record;
            record["components"] = std::move(components);
            versions.push_back(std::move(record));
        }
        // A bundle with no versions left doesn't appear in the answer at all.
        if (versions.empty())
            continue;
        Json record = bundle.record;
        record["versions"] = std::move(versions);
        answer[bundle.slug] = std::move(record);
    }
    return answer;
}

// Expects the plain path, already percent-decoded. The result is null for an unknown path;
// otherwise it points into the catalogue and must not outlive it.
const SimFile* SimCatalog::file(const std::string& url_path) const {
    auto it = m_files.find(url_path);
    return it == m_files.end() ? nullptr : &it->second;
}

// Gives the paths in the unencoded form that file() takes.
std::vector<std::string> SimCatalog::file_paths() const {
    std::vector<std::string> out;
    for (const auto& [path, file] : m_files)
        out.push_back(path);
    return out;
}

} // namespace vornsim
