#pragma once
// One installable piece of software: where its downloaded versions live, how one version is
// fetched, verified and stored, and (in the subclasses) how it is installed, started and
// removed. A component object describes the one version of its record; what is installed lives
// in the file system or in the device, so a fresh object answers the same.
#include "frame/errors.h"
#include "platform/folder_access.h"
#include "sw_bundle/install_outcome.h"
#include "sw_bundle/update_ui.h"
#include "toolkit/version.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace dev {
class RemoteDevice;
}

namespace sw_bundle {

using Json = nlohmann::ordered_json;
using toolkit::version;

/// An operation a component class does not offer.
class NotImplementedError : public frame::KolvraneError {
public:
    using KolvraneError::KolvraneError;
};

/// A component record that lacks a key or holds a value of the wrong kind.
class ComponentRecordError : public frame::KolvraneError {
public:
    using KolvraneError::KolvraneError;
};

/// The text that replaces empty release notes.
inline constexpr const char* kNoInformation = "No information available";

class SwControl {
public:
    virtual ~SwControl() = default;
    SwControl(const SwControl&) = delete;
    SwControl& operator=(const SwControl&) = delete;

    std::optional<std::string> slug_str;
    bool needs_reboot = false;
    std::string folder;
    std::string versions_folder;
    std::optional<std::string> url;
    std::optional<std::string> changes;
    std::optional<std::string> display_name;
    toolkit::version version;
    std::optional<std::string> hash_sha512;
    std::optional<std::string> type;
    std::optional<std::string> target_slug_str;

    /// Whether a download is unpacked into its version folder or stored as it is.
    virtual bool extract_download() const { return true; }
    /// Who the versions (and the component folder, unless shared) belong to: administrators for
    /// software that only elevated installations write.
    virtual platform::FolderOwner folder_owner() const { return platform::FolderOwner::User; }
    /// Whether the component folder also holds data files that every user's programs share (the
    /// stores of a device's control panel or of the Launcher): it then keeps the open rights
    /// those need, and only the versions folder is the owner's.
    virtual bool folder_is_shared() const { return false; }

    /// Takes the six keys of a component record; ComponentRecordError when one is missing or
    /// not text, or the version is invalid.
    virtual void load_description(const Json& record);
    /// The record back, with the six keys.
    Json data() const;

    std::string version_folder(const toolkit::version& v) const;
    std::string version_folder(const toolkit::version& v, const std::string& part) const;
    std::string cache_folder() const;
    /// Creates the versions folder (and the component folder) writable only by their owner, or
    /// tightens them; platform::FolderAccessError names a folder that cannot be made safe.
    void create_folders() const;
    /// Sub-folders of the versions folder named by a dotted version, ascending.
    std::vector<toolkit::version> versions_downloaded() const;
    /// The highest of them, or the zero version.
    toolkit::version version_downloaded() const;

    /// Fetches, verifies and stores `version`; true on success. Download failures are reported
    /// as the label "FAIL: ..." and false; unpacking failures escape.
    virtual bool download(DriskUpdateI& ui = dummy_ui);

    virtual toolkit::version version_installed(dev::RemoteDevice* dev = nullptr);
    virtual bool requires_admin();
    virtual bool install(dev::RemoteDevice* dev = nullptr, DriskUpdateI& ui = dummy_ui);
    virtual bool uninstall(DriskUpdateI& ui = dummy_ui);
    virtual toolkit::version version_running(dev::RemoteDevice* dev = nullptr);
    virtual void start(const std::vector<std::string>& args = {}, bool block = false);
    virtual void stop();

    /// Notes why the running installation failed; the first cause noted counts. Callers of
    /// `install` read it with `take_failure`.
    void note_failure(InstallError code, const std::string& detail);
    /// The cause noted since the last call, and forgets it.
    std::optional<InstallOutcome> take_failure();
    /// The file that this object's last download stored in its version folder (components that
    /// keep the download as it is): the very bytes that were verified. "" before one.
    const std::string& stored_download() const { return m_stored_download; }

    /// Display name, ": " and the version.
    std::string to_string() const;
    /// The slug followed by the version's text.
    std::size_t hash_value() const;

    friend bool operator==(const SwControl& a, const SwControl& b) { return a.version == b.version; }
    friend bool operator<(const SwControl& a, const SwControl& b) { return a.version < b.version; }

protected:
    /// `folder_name` below the shared data folder, `versions_subfolder` below that.
    SwControl(const std::string& folder_name, const std::string& versions_subfolder);

    /// The label of a step: `what`, the display name and the version.
    std::string step_label(const std::string& what) const;
    /// `download` without removing the other versions: true when this version's folder holds the
    /// verified download (unpacked or stored).
    bool download_version(DriskUpdateI& ui);
    /// Removes every version folder but this object's version (errors ignored).
    void remove_other_versions() const;

private:
    std::optional<InstallOutcome> m_failure;
    std::string m_stored_download;
};

/// The stored name of a download: the URL's last segment, percent-decoded, then cut after the
/// last "?", "&" and "=". Throws frame::KolvraneError for a name that is no plain file name.
std::string stored_file_name(const std::string& url);

/// `name` when it can be a folder name below the shared data folder (targets of records come
/// from outside); frame::KolvraneError naming `what` otherwise.
std::string checked_folder_name(const std::string& name, const std::string& what);

/// At start: removes the partial downloads in every component's cache folder that are older
/// than 30 days or beyond 2 GiB together (the oldest first). Errors are logged only.
void prune_partial_downloads();

} // namespace sw_bundle
