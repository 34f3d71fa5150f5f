#pragma once
// Folders that hold software to be installed or run: writable only by their owner, readable
// and runnable by everyone. The shared data folder itself stays open to every user (its data
// files must be), so what is installed from it lives in folders of its own with these rights.
//
// Each system's logic is a class compiled everywhere over a small set of native calls, so tests
// run the POSIX and the Windows rules here with fakes. Standard headers only (the Windows adapter
// includes this).
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

/// Who a software folder belongs to. A folder that the user's unelevated Launcher keeps writing
/// into (a download cache, the versions of a control panel) belongs to that user, also when an
/// elevated instance creates it; a folder that only elevated installations write (what a
/// service runs from) belongs to the administrators.
enum class FolderOwner { User, Administrators };

/// A folder that cannot be made safe; the text names it.
class FolderAccessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FolderAccess {
public:
    virtual ~FolderAccess() = default;
    /// Creates `path` (missing parents too, with the same rule) so that only `owner` writes it,
    /// or tightens an existing folder: a folder wider than that loses the rights of the others,
    /// and entries below it that belong to somebody else are removed. FolderAccessError when the
    /// folder is a link, is no folder, or cannot be tightened.
    virtual void make_owner_only(const std::string& path, FolderOwner owner) = 0;
    /// Creates the new folder `path` that nobody but this process's user enters, for filling it
    /// before it is published. FolderAccessError when it exists already or cannot be made.
    virtual void create_private(const std::string& path) = 0;
    /// After a private folder has been filled: everything in it belongs to `owner`, nobody else
    /// writes any of it, and everybody reads (and runs what is executable).
    virtual void publish(const std::string& path, FolderOwner owner) = 0;
    /// Creates the missing folders of `path`, writable only by this process's user; existing
    /// folders are left as they are (system folders such as those of audio plug-ins).
    virtual void create_folders(const std::string& path) = 0;
    /// The shared data folder: every user creates entries in it, but only an entry's owner may
    /// rename or remove it. Nothing where the system already rules so. False (and nothing
    /// changed) when this process may not change the folder.
    virtual bool make_shared_root(const std::string& path) = 0;
};

/// The folder access in use: the system's, or a replacement set by `set_folder_access`.
FolderAccess& folder_access();
/// Puts `replacement` in place (tests); null restores the system's. Returns the previous one.
std::shared_ptr<FolderAccess> set_folder_access(std::shared_ptr<FolderAccess> replacement);
/// This system's own.
std::shared_ptr<FolderAccess> system_folder_access();

/// Run as root on behalf of a user (an elevated Launcher): makes the file `path` that user's, so
/// the user's unelevated programs keep their rights to it. Nothing otherwise, and nothing on
/// Windows, where the elevated process is that user already. False when it failed.
bool hand_to_invoking_user(const std::string& path);

// ---------------------------------------------------------------- POSIX (Linux, macOS)

/// What `lstat` tells of an entry.
struct PosixEntry {
    bool is_directory = false;
    bool is_link = false;
    unsigned mode = 0; ///< permission bits with set-id and sticky bits
    unsigned uid = 0;
    unsigned gid = 0;
};

/// The native calls of the POSIX rules. Failing calls return the system's error number.
class PosixFileOps {
public:
    virtual ~PosixFileOps() = default;
    /// None when the entry does not exist; a FolderAccessError for other failures.
    virtual std::optional<PosixEntry> lstat(const std::string& path) = 0;
    virtual int mkdir(const std::string& path, unsigned mode) = 0;
    virtual int chmod(const std::string& path, unsigned mode) = 0;
    virtual int lchown(const std::string& path, unsigned uid, unsigned gid) = 0;
    /// Removes a file, a link or a folder with everything in it.
    virtual int remove_tree(const std::string& path) = 0;
    /// Paths of the direct entries of a folder.
    virtual std::vector<std::string> children(const std::string& path) = 0;
    virtual unsigned effective_uid() = 0;
    virtual unsigned effective_gid() = 0;
    /// The user who started the process (before any switch to root), with the group.
    virtual std::pair<unsigned, unsigned> invoking_user() = 0;
};

/// Folders 0755 (files keep their owner's bits, the others' write bits go). Run as root, a user
/// folder is handed to the user who started the process, an administrators' folder to root.
class PosixFolderAccess : public FolderAccess {
public:
    explicit PosixFolderAccess(PosixFileOps& ops) : m_ops(ops) {}
    void make_owner_only(const std::string& path, FolderOwner owner) override;
    void create_private(const std::string& path) override;
    void publish(const std::string& path, FolderOwner owner) override;
    void create_folders(const std::string& path) override;
    bool make_shared_root(const std::string& path) override;

private:
    std::pair<unsigned, unsigned> wanted_owner(FolderOwner owner);
    void tighten_tree(const std::string& path, std::pair<unsigned, unsigned> owner, bool root);
    PosixFileOps& m_ops;
};

// ---------------------------------------------------------------- Windows

/// Well-known security identifiers.
inline constexpr const char* kAdministratorsSid = "S-1-5-32-544";
inline constexpr const char* kSystemSid = "S-1-5-18";
inline constexpr const char* kEveryoneSid = "S-1-1-0";

enum class AccessRights { FullControl, ReadAndExecute };

struct AccessEntry {
    std::string sid;
    AccessRights rights = AccessRights::ReadAndExecute;
    friend bool operator==(const AccessEntry&, const AccessEntry&) = default;
};

/// An explicit access list that replaces whatever the folder would inherit from its parent and
/// that its own entries inherit.
struct AccessList {
    std::optional<std::string> owner_sid; ///< none: the owner stays as it is
    std::vector<AccessEntry> entries;
    friend bool operator==(const AccessList&, const AccessList&) = default;
};

/// The list of a software folder: the user (for a user's folder), the administrators and the
/// system have full control, everyone else reads and runs. An administrators' folder also
/// belongs to the administrators group, so the unelevated user cannot change its list.
AccessList windows_folder_access_list(FolderOwner owner, const std::string& user_sid);
/// The list of a folder filled before it is published: the user and the system only.
AccessList windows_private_access_list(const std::string& user_sid);

/// The native calls of the Windows rules; failures throw FolderAccessError with the system's
/// message.
class WindowsAclOps {
public:
    virtual ~WindowsAclOps() = default;
    /// None when missing; true for a folder, false for anything else. A link (reparse point)
    /// counts as no folder.
    virtual std::optional<bool> is_folder(const std::string& path) = 0;
    /// The security identifier of the process's user, as text ("S-1-5-21-...").
    virtual std::string current_user_sid() = 0;
    /// Creates the folder with the list from the start.
    virtual void create_folder(const std::string& path, const AccessList& list) = 0;
    /// Replaces the list of an existing folder; its entries take it over.
    virtual void apply(const std::string& path, const AccessList& list) = 0;
};

class WindowsFolderAccess : public FolderAccess {
public:
    explicit WindowsFolderAccess(WindowsAclOps& ops) : m_ops(ops) {}
    void make_owner_only(const std::string& path, FolderOwner owner) override;
    void create_private(const std::string& path) override;
    void publish(const std::string& path, FolderOwner owner) override;
    void create_folders(const std::string& path) override;
    /// Windows lets only an entry's owner (or whoever the lists allow) rename it: nothing to do.
    bool make_shared_root(const std::string& path) override;

private:
    WindowsAclOps& m_ops;
};

} // namespace platform
