/*
 * Wraps a POSIX descriptor in RawFile and builds replace_file on it, so that a reader of the path
 * sees the old contents or the new, not a mix. The opening methods first close what the object
 * holds and store a descriptor only on success. Reading and writing without an open file fails at
 * once.
 */
#include "platform/raw_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool RawFile::open_rw(const std::string& path) {
    close();
    // Never through a link: the files opened here live in folders any local user can write, and
    // an elevated instance would write wherever a planted link points.
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    m_handle = fd;
    return true;
}

bool RawFile::create_new(const std::string& path, unsigned mode) {
    close();
    int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0)
        return false;
    // The file-creation mask may have narrowed the mode; it never widens it.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        // close and unlink may overwrite errno, from which replace_file builds its message.
        const int error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        errno = error;
        return false;
    }
    m_handle = fd;
    return true;
}

bool RawFile::write(std::string_view data) {
    if (!is_open())
        return false;
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        // write may take only part: if 60 of 100 bytes go out, p moves on by 60 and 40 are left.
        ssize_t n = ::write(static_cast<int>(m_handle), p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

std::int64_t RawFile::size() const {
    struct stat st {};
    if (!is_open() || ::fstat(static_cast<int>(m_handle), &st) != 0)
        return -1;
    return st.st_size;
}

// `size` is an upper limit: a shorter file ends the loop early and `out` is cut to the bytes read.
// pread leaves the file position alone.
bool RawFile::read_from_start(std::string& out, std::int64_t size) {
    if (!is_open() || size < 0)
        return false;
    out.resize(static_cast<size_t>(size));
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n =
            ::pread(static_cast<int>(m_handle), out.data() + got, out.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return true;
}

bool RawFile::replace_contents(std::string_view data) {
    if (!is_open())
        return false;
    int fd = static_cast<int>(m_handle);
    // Truncating does not move the file position; O_APPEND from open_rw makes the next write land
    // at offset 0.
    if (::ftruncate(fd, 0) != 0)
        return false;
    return write(data) && sync();
}

bool RawFile::sync() {
    return is_open() && ::fsync(static_cast<int>(m_handle)) == 0;
}

void RawFile::close() {
    if (is_open()) {
        ::close(static_cast<int>(m_handle));
        m_handle = kInvalid;
    }
}

// Returns an empty text on success. After a failed write or rename the temporary file is removed.
std::string replace_file(const std::string& path, std::string_view data, unsigned mode) {
    static std::atomic<unsigned> counter{0};
    // In the target's folder, because rename cannot cross file systems. Process id and counter
    // keep names apart, as in "a.tmp-812-0" and "a.tmp-812-1".
    const std::string tmp =
        path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    std::string error;
    {
        RawFile file;
        if (!file.create_new(tmp, mode))
            return "cannot create " + tmp + ": " + std::strerror(errno);
        // Synced before the rename, or a crash could leave the path naming incomplete data.
        if (!file.write(data) || !file.sync())
            error = "cannot write " + tmp + ": " + std::strerror(errno);
    }
    if (error.empty() && ::rename(tmp.c_str(), path.c_str()) != 0)
        error = "cannot replace " + path + ": " + std::strerror(errno);
    if (!error.empty())
        ::unlink(tmp.c_str());
    return error;
}

} // namespace platform
