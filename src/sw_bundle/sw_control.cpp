/*
 * Holds what components have in common: reading their description, laying out their folders and
 * fetching their files. load_description must come first, as it supplies the URL, digest and
 * version that a download uses. download_version then fetches into the cache, takes a private,
 * digest-checked copy, and either unpacks it or stores it in the version's folder; download()
 * removes the other versions after that succeeds. Causes of failure are kept in m_failure until
 * take_failure collects them. The operations that install, start or stop something throw here and
 * have to come from a component's own class.
 */
#include "sw_bundle/sw_control.h"

#include "frame/locations.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "toolkit/archive.h"
#include "toolkit/download.h"
#include "toolkit/http_client.h"
#include "toolkit/partial_download.h"
#include "toolkit/sha512.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <utility>

namespace fs = std::filesystem;

namespace sw_bundle {

namespace {

// The keys load_description insists on; data() writes the same six.
const char* const kRecordKeys[] = {"name", "slug", "version", "url", "hash_sha512", "changes"};

// Throws for a missing key and for a value that is not text, but lets an empty text through.
std::string record_text(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end())
        throw ComponentRecordError(std::string("Component record without \"") + key + "\"");
    if (!it->is_string())
        throw ComponentRecordError(std::string("Component record key \"") + key + "\" is not text");
    return it->get<std::string>();
}

// The whole text comes back when `c` is not in it, so calls can be chained without testing for
// each separator.
std::string after_last(const std::string& text, char c) {
    const auto at = text.rfind(c);
    return at == std::string::npos ? text : text.substr(at + 1);
}

// Removes a file or folder however the step that made it ends.
struct RemoveOnExit {
    fs::path path;
    // The error_code form keeps the destructor from throwing. A path that has been renamed away is
    // no error: there is nothing to remove.
    ~RemoveOnExit() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

} // namespace

// Takes the last path part, then what follows the last "?", "&" and "=" in turn:
// "/get?id=7&file=panel.zip" gives "get?id=7&file=panel.zip", "id=7&file=panel.zip",
// "file=panel.zip" and finally "panel.zip".
std::string stored_file_name(const std::string& url) {
    // Unescaped before the check below, so that a slash written as "%2F" is seen there as a slash
    // and refused.
    std::string name = toolkit::url_unescape(after_last(url, '/'));
    name = after_last(after_last(after_last(name, '?'), '&'), '=');
    // The name comes from outside: it must stay a plain name inside its version folder.
    const bool plain =
        !name.empty() && name != "." && name != ".." && std::none_of(name.begin(), name.end(), [](char c) {
            return c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20;
        });
    if (!plain)
        throw frame::KolvraneError("Download URL gives no usable file name: " + url);
    return name;
}

// Returns `name` unchanged when it is one plain path part and throws otherwise; `what` is the
// subject of the error text. The separators of both system families are refused, and ":" too,
// which has a meaning of its own in Windows paths.
std::string checked_folder_name(const std::string& name, const std::string& what) {
    const bool plain =
        !name.empty() && name != "." && name != ".." && std::none_of(name.begin(), name.end(), [](char c) {
            return c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20;
        });
    if (!plain)
        throw frame::KolvraneError(what + " needs a plain folder name, not \"" + name + "\"");
    return name;
}

// Works out the paths only; create_folders makes the folders when a download needs them.
SwControl::SwControl(const std::string& folder_name, const std::string& versions_subfolder) {
    const auto& loc = frame::locations();
    folder = loc.join(loc.kolvrane_folder, folder_name);
    versions_folder = loc.join(folder, versions_subfolder);
}

void SwControl::load_description(const Json& record) {
    if (!record.is_object())
        throw ComponentRecordError("Component record is not an object");
    // The keys and the version are checked before the first member is assigned, so a record that
    // is refused leaves the earlier description whole.
    for (const char* key : kRecordKeys)
        record_text(record, key);
    const std::string v = record_text(record, "version");
    if (!toolkit::version::valid(v))
        throw ComponentRecordError("Component record with an invalid version: " + v);
    std::string notes = record_text(record, "changes");
    changes = notes.empty() ? std::string(kNoInformation) : notes;
    url = record_text(record, "url");
    display_name = record_text(record, "name");
    version = toolkit::version(v);
    hash_sha512 = record_text(record, "hash_sha512");
    slug_str = record_text(record, "slug");
    // "panel" gives the type "panel" and no target; "firmware-kestra16" gives "firmware" and
    // "kestra16"; a slug "a-b-c" gives the target "b".
    const auto dash = slug_str->find('-');
    type = slug_str->substr(0, dash);
    if (dash == std::string::npos) {
        target_slug_str.reset();
    } else {
        // Only the second "-"-separated part names the target.
        const std::string rest = slug_str->substr(dash + 1);
        target_slug_str = rest.substr(0, rest.find('-'));
    }
}

// Members not yet set come out as "". Empty release notes do not return as they came:
// load_description has replaced them with kNoInformation.
Json SwControl::data() const {
    return Json{{"name", display_name.value_or("")},
                {"slug", slug_str.value_or("")},
                {"version", version.str()},
                {"url", url.value_or("")},
                {"hash_sha512", hash_sha512.value_or("")},
                {"changes", changes.value_or("")}};
}

// The folder is named by the version's text, which versions_downloaded parses back into a version.
std::string SwControl::version_folder(const toolkit::version& v) const {
    return frame::locations().join(versions_folder, v.str());
}

std::string SwControl::version_folder(const toolkit::version& v, const std::string& part) const {
    return frame::locations().join(version_folder(v), part);
}

std::string SwControl::cache_folder() const {
    return frame::locations().join(folder, "cache");
}

// Looks one level down, at the "cache" folder of each component folder. A failure is logged and
// does not reach the caller.
void prune_partial_downloads() {
    try {
        std::vector<fs::path> caches;
        std::error_code ec;
        // Links are passed over, so that pruning does not follow one out of the folder. A folder
        // that cannot be listed gives no entries, as its error goes to `ec`.
        for (const auto& entry : fs::directory_iterator(frame::locations().kolvrane_folder, ec))
            if (entry.is_directory(ec) && !entry.is_symlink(ec))
                caches.push_back(entry.path() / "cache");
        toolkit::prune_partial_downloads(caches);
    } catch (const std::exception& e) {
        frame::e("Removing old partial downloads failed:", frame::describe_exception(e));
    }
}

void SwControl::create_folders() const {
    auto& access = platform::folder_access();
    const std::string& shared = frame::locations().kolvrane_folder;
    // A failure here is a warning and the work goes on, whereas an exception from the steps below
    // ends the download.
    if (!access.make_shared_root(shared))
        frame::w("Cannot keep others from renaming the entries of", shared);
    if (folder_is_shared())
        fs::create_directories(folder);
    else
        access.make_owner_only(folder, folder_owner());
    // Owner-only even when the component's own folder is shared, because the versions folder holds
    // what was checked.
    access.make_owner_only(versions_folder, folder_owner());
}

// In ascending order, which version_downloaded relies on. A missing or unreadable folder gives an
// empty list, and entries whose names are no version are passed over.
std::vector<toolkit::version> SwControl::versions_downloaded() const {
    std::vector<toolkit::version> out;
    std::error_code ec;
    fs::directory_iterator it(versions_folder, ec);
    if (ec)
        return out;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory(ec) && toolkit::version::valid(name))
            out.emplace_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The highest version present, or a default-made version when there is none.
toolkit::version SwControl::version_downloaded() const {
    auto all = versions_downloaded();
    return all.empty() ? toolkit::version() : all.back();
}

std::string SwControl::step_label(const std::string& what) const {
    return what + " " + display_name.value_or("") + " " + version.str();
}

// The other versions go only once the new one is in place; after a failure or an exception they
// are still there.
bool SwControl::download(DriskUpdateI& ui) {
    if (!download_version(ui))
        return false;
    remove_other_versions();
    return true;
}

// Returns false when the fetch or the digest check fails, with the cause noted and shown. Trouble
// after that, such as an archive that cannot be unpacked or a folder that cannot be made, leaves
// as an exception, so callers must handle both.
bool SwControl::download_version(DriskUpdateI& ui) {
    create_folders();
    auto& access = platform::folder_access();
    ui.start_progress();
    ui.set_progress_label(step_label("Downloading"));

    // The cache may belong to another account than this process's: what is unpacked or stored
    // is a private copy in the versions folder, and the digest is taken of exactly its bytes.
    std::string fetched;
    fs::path copy;
    // Declared outside the try block so that the copy lasts until the function returns; filled
    // once the path is known.
    std::optional<RemoveOnExit> copy_guard;
    // The single catch below notes this value, so it is changed just before the throw that means
    // something else.
    InstallError cause = InstallError::DownloadFailed;
    try {
        if (!url || !hash_sha512)
            throw frame::KolvraneError("No download described for " + to_string());
        fetched = toolkit::download_file_cached(
            *url, [&ui](int percent) { ui.set_progress(percent); }, cache_folder(), *hash_sha512);
        // Placed in the versions folder so that the later rename moves it within that folder tree
        // instead of copying it.
        copy = fs::path(versions_folder) /
               (".download-" + version.str() + "-" + fs::path(fetched).filename().string());
        std::error_code ec;
        // A copy left by a run that was cut short would have the same name.
        fs::remove(copy, ec);
        copy_guard.emplace(RemoveOnExit{copy});
        // Mode 0600 gives access to the owner alone while the copy is checked and unpacked.
        const std::string digest = toolkit::copy_with_sha512(fetched, copy.string(), 0600);
        if (!toolkit::digest_equals(digest, *hash_sha512)) {
            fs::remove(fetched, ec); // the next attempt fetches afresh
            toolkit::forget_download(*url);
            cause = InstallError::DigestMismatch;
            throw frame::KolvraneError("Download file is CORRUPT!");
        }
    } catch (const std::exception& e) {
        frame::e("Download of", to_string(), "failed:", frame::describe_exception(e));
        ui.set_progress_label(std::string("FAIL: ") + e.what());
        note_failure(cause, e.what());
        return false;
    }

    ui.set_progress_label(step_label("Downloaded"));
    const fs::path target = version_folder(version);
    if (extract_download()) {
        try {
            toolkit::get_archive_type(copy.string()); // an unknown type ends the installation here
        } catch (const std::exception& e) {
            // Noted before the exception travels on, so take_failure can still give the code to
            // whoever catches it.
            note_failure(InstallError::PackageUnreadable, e.what());
            throw;
        }
        ui.set_progress_label("Decompressing ..");
        // Unpacked into a folder nobody else can enter, beside the version folder, so that a
        // broken archive leaves any earlier copy of this version as it was.
        const fs::path staging = fs::path(versions_folder) / (".unpack-" + version.str());
        std::error_code ec;
        // Clears what an interrupted run left, so that its files do not mix with the new ones.
        fs::remove_all(staging, ec);
        // Removes a half-unpacked folder on an exception; after the rename below it finds nothing.
        RemoveOnExit staging_guard{staging};
        access.create_private(staging.string());
        try {
            toolkit::extract_archive(copy.string(), staging.string());
        } catch (const std::exception& e) {
            note_failure(InstallError::PackageUnreadable, e.what());
            throw;
        }
        // Published before the rename, so the version folder gets its final name with its content
        // complete.
        access.publish(staging.string(), folder_owner());
        // A folder cannot be renamed onto one that has content, so the earlier copy of this
        // version goes first.
        fs::remove_all(target, ec);
        fs::rename(staging, target);
    } else {
        access.make_owner_only(target.string(), folder_owner());
        const fs::path stored = target / stored_file_name(*url);
        std::error_code ec;
        fs::remove(stored, ec);
        fs::rename(copy, stored);
        // A rename keeps the file's mode, so the copy would still be 0600. This makes it 0644:
        // others may read it, and only the owner may write.
        fs::permissions(stored,
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read,
                        fs::perm_options::replace);
        access.publish(stored.string(), folder_owner());
        // Set on this path only; an unpacked download has no single stored file.
        m_stored_download = stored.string();
        // Moved, not copied, unless offline: the version folder keeps it, the cache need not.
        if (!settingskit::truthy(settingskit::settings().get_or("NONETWORK", false)))
            fs::remove(fetched, ec);
    }
    return true;
}

// Goes by the version's text and removes newer versions as well as older ones. A folder that
// cannot be removed is left without an error.
void SwControl::remove_other_versions() const {
    for (const auto& old : versions_downloaded()) {
        if (old.str() == version.str())
            continue;
        std::error_code ec;
        fs::remove_all(version_folder(old), ec);
    }
}

// From here to stop(), the versions of these operations for a component that does not supply its
// own: a call throws instead of passing for a result.
toolkit::version SwControl::version_installed(dev::RemoteDevice*) {
    throw NotImplementedError("not implemented");
}

bool SwControl::requires_admin() {
    throw NotImplementedError("not implemented");
}

bool SwControl::install(dev::RemoteDevice*, DriskUpdateI&) {
    throw NotImplementedError("not implemented");
}

bool SwControl::uninstall(DriskUpdateI&) {
    throw NotImplementedError("not implemented");
}

toolkit::version SwControl::version_running(dev::RemoteDevice*) {
    throw NotImplementedError("not implemented or meaningless call");
}

void SwControl::start(const std::vector<std::string>&, bool) {
    throw NotImplementedError("not implemented or meaningless call");
}

void SwControl::stop() {
    throw NotImplementedError("not implemented or meaningless call");
}

// The first cause is kept. One noted close to where the trouble arose is not replaced by a broader
// one noted further out.
void SwControl::note_failure(InstallError code, const std::string& detail) {
    if (!m_failure)
        m_failure = InstallOutcome::failure(code, detail);
}

// Hands the cause over and empties it, so a second call gives none. Take it between attempts: a
// cause still held keeps the next attempt's from being noted.
std::optional<InstallOutcome> SwControl::take_failure() {
    return std::exchange(m_failure, std::nullopt);
}

std::string SwControl::to_string() const {
    return display_name.value_or("") + ": " + version.str();
}

// Built from the slug and version alone, so two descriptions that differ only in name, URL or
// notes have the same hash.
std::size_t SwControl::hash_value() const {
    return std::hash<std::string>()(slug_str.value_or("") + version.str());
}

} // namespace sw_bundle
