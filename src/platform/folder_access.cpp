/*
 * Creates installation folders and sets who may write to them, with one implementation for POSIX
 * modes and one for Windows access lists. System calls go through m_ops, and folder_access()
 * returns the system's implementation unless a replacement is set. On POSIX, links are never
 * followed, and entries of other users are removed from folders that others could write to.
 * Failures that stop the work are thrown as FolderAccessError.
 */
#include "platform/folder_access.h"

#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

constexpr unsigned kFolderMode = 0755;
constexpr unsigned kPrivateMode = 0700;
constexpr unsigned kOthersWrite = 0022;
constexpr unsigned kSticky = 01000;

std::mutex& access_mutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<FolderAccess>& replacement() {
    static std::shared_ptr<FolderAccess> r;
    return r;
}

// The folder above `path` ("/" and "\" both separate); empty at the top.
std::string parent_of(const std::string& path) {
    // "/opt/app/" gives "/opt", "/opt" gives "/" and "C:\app" gives "C:\". A bare name gives an
    // empty text, while "/" gives itself, which is why callers also compare the parent with the
    // path before recursing.
    std::string p = path;
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\'))
        p.pop_back();
    const auto at = p.find_last_of("/\\");
    if (at == std::string::npos)
        return {};
    if (at == 0)
        return p.substr(0, 1);
    if (at == 2 && p[1] == ':')
        return p.substr(0, 3); // "C:\"
    return p.substr(0, at);
}

[[noreturn]] void fail(const std::string& what, const std::string& path, int error = 0) {
    std::string text = what + " " + path;
    // An error of 0 means there is no system code to explain, so only the text and path are used.
    if (error)
        text += ": " + std::string(std::strerror(error));
    throw FolderAccessError(text);
}

} // namespace

FolderAccess& folder_access() {
    std::lock_guard lock(access_mutex());
    if (replacement())
        return *replacement();
    static std::shared_ptr<FolderAccess> system = system_folder_access();
    return *system;
}

std::shared_ptr<FolderAccess> set_folder_access(std::shared_ptr<FolderAccess> r) {
    std::lock_guard lock(access_mutex());
    // After the swap, `r` holds the earlier replacement, which the caller can pass back later to
    // restore it. Passing null brings the system's implementation back.
    std::swap(replacement(), r);
    return r;
}

// ---------------------------------------------------------------- POSIX

std::pair<unsigned, unsigned> PosixFolderAccess::wanted_owner(FolderOwner owner) {
    // Without root, ownership cannot be given away, so the requested owner is ignored and the
    // current user is used.
    if (m_ops.effective_uid() != 0)
        return {m_ops.effective_uid(), m_ops.effective_gid()};
    if (owner == FolderOwner::Administrators)
        return {0, 0};
    return m_ops.invoking_user();
}

void PosixFolderAccess::make_owner_only(const std::string& path, FolderOwner owner) {
    const auto wanted = wanted_owner(owner);
    const bool root = m_ops.effective_uid() == 0;
    auto entry = m_ops.lstat(path);
    if (!entry) {
        const std::string parent = parent_of(path);
        // Only missing parents are created this way; an existing parent is left as it is.
        if (!parent.empty() && parent != path && !m_ops.lstat(parent))
            make_owner_only(parent, owner);
        // EEXIST is tolerated because another process may have created the entry since the lookup.
        // The new lstat then puts whatever stands there through the same checks as an older
        // folder.
        if (int error = m_ops.mkdir(path, kFolderMode); error && error != EEXIST)
            fail("Cannot create the folder", path, error);
        entry = m_ops.lstat(path);
        if (!entry)
            fail("Cannot create the folder", path);
    }
    if (entry->is_link)
        fail("Installation stopped: a link stands where a folder belongs:", path);
    if (!entry->is_directory)
        fail("Installation stopped: no folder at", path);

    // Both facts come from the state before the changes below, since afterwards the folder no
    // longer shows that others could write to it.
    const bool wide = (entry->mode & kOthersWrite) != 0;
    const bool foreign = entry->uid != wanted.first;
    if (foreign && !root)
        fail("Installation stopped: the folder belongs to another user and cannot be made safe:", path);
    if (foreign) {
        if (int error = m_ops.lchown(path, wanted.first, wanted.second))
            fail("Installation stopped: cannot take over the folder", path, error);
    }
    // The mode is set after the owner, because changing the owner can clear mode bits. It also
    // corrects a new folder narrowed by the file-creation mask: mask 077 turns 0755 into 0700.
    if ((entry->mode & 07777) != kFolderMode || foreign) {
        if (int error = m_ops.chmod(path, kFolderMode))
            fail("Installation stopped: cannot tighten the folder", path, error);
    }
    // What others could write into before may hold anything: only the owner's entries stay.
    if (wide || foreign)
        tighten_tree(path, wanted, root);
}

void PosixFolderAccess::tighten_tree(const std::string& path, std::pair<unsigned, unsigned> owner,
                                     bool root) {
    for (const auto& child : m_ops.children(path)) {
        const auto entry = m_ops.lstat(child);
        if (!entry)
            continue;
        // Run as root, entries owned by root are kept as well as those of the wanted owner.
        // Anything else is removed whole, without looking inside.
        if (entry->uid != owner.first && !(root && entry->uid == 0)) {
            if (int error = m_ops.remove_tree(child))
                fail("Installation stopped: cannot remove another user's entry", child, error);
            continue;
        }
        // The link itself stays, but a chmod would act on its target, which may lie outside this
        // tree.
        if (entry->is_link)
            continue;
        if (entry->mode & kOthersWrite) {
            // Only the write bits of group and others are dropped: 0775 becomes 0755 and 0664
            // becomes 0644.
            if (int error = m_ops.chmod(child, entry->mode & 07777 & ~kOthersWrite))
                fail("Installation stopped: cannot tighten", child, error);
        }
        if (entry->is_directory)
            tighten_tree(child, owner, root);
    }
}

void PosixFolderAccess::create_private(const std::string& path) {
    // EEXIST is an error here, unlike in make_owner_only: a private folder must be new, so that
    // nobody else has prepared it.
    if (int error = m_ops.mkdir(path, kPrivateMode))
        fail("Cannot create the private folder", path, error);
    // A file-creation mask wider than usual must not leave it open.
    if (int error = m_ops.chmod(path, kPrivateMode))
        fail("Cannot restrict the private folder", path, error);
}

void PosixFolderAccess::publish(const std::string& path, FolderOwner owner) {
    const auto wanted = wanted_owner(owner);
    const bool root = m_ops.effective_uid() == 0;
    // A lambda cannot name itself, so it receives itself as `self` in order to recurse.
    auto walk = [&](auto& self, const std::string& at) -> void {
        const auto entry = m_ops.lstat(at);
        if (!entry)
            return;
        // Run as root, unpacking tools may keep the owners an archive names.
        if (root && (entry->uid != wanted.first || entry->gid != wanted.second)) {
            if (int error = m_ops.lchown(at, wanted.first, wanted.second))
                fail("Cannot hand over", at, error);
        }
        // Reached after the owner change, which acts on the link itself; modes and children would
        // belong to its target.
        if (entry->is_link)
            return;
        // Files only lose write bits, so 0664 becomes 0644 and 0600 stays. Folders also gain 0755,
        // so an unpacked 0700 becomes readable by everyone.
        unsigned mode = entry->mode & 07777 & ~kOthersWrite;
        if (entry->is_directory)
            mode |= 0755;
        // Compared with the mode read before lchown.
        if (mode != (entry->mode & 07777)) {
            if (int error = m_ops.chmod(at, mode))
                fail("Cannot set the rights of", at, error);
        }
        if (entry->is_directory)
            for (const auto& child : m_ops.children(at))
                self(self, child);
    };
    walk(walk, path);
}

void PosixFolderAccess::create_folders(const std::string& path) {
    // Anything that already exists ends the recursion and keeps its rights; the check does not ask
    // whether it is a folder.
    if (m_ops.lstat(path))
        return;
    const std::string parent = parent_of(path);
    if (!parent.empty() && parent != path)
        create_folders(parent);
    if (int error = m_ops.mkdir(path, kFolderMode); error && error != EEXIST)
        fail("Cannot create the folder", path, error);
    if (int error = m_ops.chmod(path, kFolderMode))
        fail("Cannot set the rights of", path, error);
}

bool PosixFolderAccess::make_shared_root(const std::string& path) {
    const auto entry = m_ops.lstat(path);
    // Nothing needs doing unless others may write and the sticky bit is missing. That bit keeps
    // users from deleting or renaming each other's entries.
    if (!entry || !entry->is_directory || !(entry->mode & 0002) || (entry->mode & kSticky))
        return true;
    // 0777 becomes 01777. A refusal is returned as false rather than thrown, leaving the decision
    // to the caller.
    return m_ops.chmod(path, (entry->mode & 07777) | kSticky) == 0;
}

// ---------------------------------------------------------------- Windows

AccessList windows_folder_access_list(FolderOwner owner, const std::string& user_sid) {
    AccessList list;
    // For a user's folder, that user gets full control and the list names no owner. For the
    // administrators, their group becomes the owner and `user_sid` is not used.
    if (owner == FolderOwner::User)
        list.entries.push_back({user_sid, AccessRights::FullControl});
    else
        list.owner_sid = kAdministratorsSid;
    list.entries.push_back({kAdministratorsSid, AccessRights::FullControl});
    list.entries.push_back({kSystemSid, AccessRights::FullControl});
    list.entries.push_back({kEveryoneSid, AccessRights::ReadAndExecute});
    return list;
}

AccessList windows_private_access_list(const std::string& user_sid) {
    AccessList list;
    // Neither administrators nor everyone get an entry, unlike in the list above.
    list.entries.push_back({user_sid, AccessRights::FullControl});
    list.entries.push_back({kSystemSid, AccessRights::FullControl});
    return list;
}

void WindowsFolderAccess::make_owner_only(const std::string& path, FolderOwner owner) {
    const AccessList list = windows_folder_access_list(owner, m_ops.current_user_sid());
    const auto folder = m_ops.is_folder(path);
    // An empty result is taken as nothing at the path; false means something other than a folder
    // stands there. The parent check below therefore tests only for existence.
    if (!folder) {
        const std::string parent = parent_of(path);
        if (!parent.empty() && parent != path && !m_ops.is_folder(parent))
            make_owner_only(parent, owner);
        // The list is handed over with the creation, so no separate step is needed to restrict the
        // folder afterwards.
        m_ops.create_folder(path, list);
        return;
    }
    if (!*folder)
        fail("Installation stopped: no folder at", path);
    m_ops.apply(path, list);
}

void WindowsFolderAccess::create_private(const std::string& path) {
    // Anything at the path is refused, folder or not, as in the POSIX version.
    if (m_ops.is_folder(path))
        fail("Cannot create the private folder", path, EEXIST);
    m_ops.create_folder(path, windows_private_access_list(m_ops.current_user_sid()));
}

void WindowsFolderAccess::publish(const std::string& path, FolderOwner owner) {
    m_ops.apply(path, windows_folder_access_list(owner, m_ops.current_user_sid()));
}

void WindowsFolderAccess::create_folders(const std::string& path) {
    if (m_ops.is_folder(path))
        return;
    const std::string parent = parent_of(path);
    // Parents come first, because each new folder takes its rights from the one above.
    if (!parent.empty() && parent != path)
        create_folders(parent);
    m_ops.create_folder(path, AccessList{}); // inherits its parent's list
}

bool WindowsFolderAccess::make_shared_root(const std::string&) {
    // Reports success without touching the path; the sticky bit is handled only in the POSIX
    // version.
    return true;
}

} // namespace platform
