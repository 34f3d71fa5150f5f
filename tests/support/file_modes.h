#pragma once
// The Launcher runs with a file-creation mask of 0; tests of file rights run with it too, and
// look for what others could write.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

/// The process's file-creation mask set to `mask` for the life of the object.
class ScopedFileMask {
public:
    explicit ScopedFileMask(mode_t mask = 0) : m_previous(::umask(mask)) {}
    ~ScopedFileMask() { ::umask(m_previous); }
    ScopedFileMask(const ScopedFileMask&) = delete;
    ScopedFileMask& operator=(const ScopedFileMask&) = delete;

private:
    mode_t m_previous;
};

/// The permission bits (with set-id and sticky bits) of `path`, links not followed.
inline unsigned mode_of(const std::filesystem::path& path) {
    return static_cast<unsigned>(std::filesystem::symlink_status(path).permissions()) & 07777;
}

/// `root` and every entry below it that group or others may write (links aside).
inline std::vector<std::string> writable_by_others(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    auto check = [&out](const fs::path& p) {
        if (!fs::is_symlink(p) && (mode_of(p) & 022))
            out.push_back(p.string());
    };
    check(root);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        check(it->path());
    return out;
}

} // namespace testsupport
