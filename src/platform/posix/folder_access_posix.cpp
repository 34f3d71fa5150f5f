// The POSIX calls behind the folder rules.
#include "platform/folder_access.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Taken before main runs: a later switch to root (the service control does one) must not hide
// the user who asked for the elevation.
const uid_t g_invoking_uid = ::getuid();
const gid_t g_invoking_gid = ::getgid();

class NativePosixFileOps : public PosixFileOps {
public:
    // Looks at a final link itself, not at its target. Empty means that nothing is there, also
    // when a parent in the path is not a directory; other errors throw, so they cannot pass for
    // absence.
    std::optional<PosixEntry> lstat(const std::string& path) override {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR)
                return std::nullopt;
            throw FolderAccessError("Cannot examine " + path + ": " + std::strerror(errno));
        }
        PosixEntry e;
        e.is_directory = S_ISDIR(st.st_mode);
        e.is_link = S_ISLNK(st.st_mode);
        // Drops the file type bits and keeps the permissions with set-user-ID, set-group-ID and
        // sticky: 0100644 becomes 0644.
        e.mode = st.st_mode & 07777;
        e.uid = st.st_uid;
        e.gid = st.st_gid;
        return e;
    }
    // Returns 0 or the errno value, as chmod and lchown below do. The process's umask still
    // applies to the mode.
    int mkdir(const std::string& path, unsigned mode) override {
        return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
    }
    int chmod(const std::string& path, unsigned mode) override {
        return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
    }
    int lchown(const std::string& path, unsigned uid, unsigned gid) override {
        return ::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0 ? 0 : errno;
    }
    int remove_tree(const std::string& path) override {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        // EIO stands in for an error whose value is 0, which would otherwise read as success. A
        // path that does not exist is no error.
        return ec ? (ec.value() ? ec.value() : EIO) : 0;
    }
    // Gives full paths, not bare names, in whatever order the system lists them.
    std::vector<std::string> children(const std::string& path) override {
        std::vector<std::string> out;
        DIR* dir = ::opendir(path.c_str());
        if (!dir)
            throw FolderAccessError("Cannot list " + path + ": " + std::strerror(errno));
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                out.push_back(path + "/" + name);
        }
        ::closedir(dir);
        return out;
    }
    unsigned effective_uid() override { return ::geteuid(); }
    unsigned effective_gid() override { return ::getegid(); }
    std::pair<unsigned, unsigned> invoking_user() override { return {g_invoking_uid, g_invoking_gid}; }
};

} // namespace

// True without any change when the process is not root or was started by root, as there is no
// other user to hand the path to.
bool hand_to_invoking_user(const std::string& path) {
    if (::geteuid() != 0 || g_invoking_uid == 0)
        return true;
    return ::lchown(path.c_str(), g_invoking_uid, g_invoking_gid) == 0;
}

std::shared_ptr<FolderAccess> system_folder_access() {
    // The object holds no state, so one instance can serve every caller.
    static NativePosixFileOps ops;
    return std::make_shared<PosixFolderAccess>(ops);
}

} // namespace platform
