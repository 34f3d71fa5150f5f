#pragma once
// An unbuffered file handle for appending: every write goes straight to the OS, so a record is
// on disk (in the page cache) as soon as the call returns, and it lands at the end of the file
// as the file is at that moment. Two processes may share the file: neither overwrites the
// other's data, and one that cuts the file leaves no gap in the other's next write.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class RawFile {
public:
    RawFile() = default;
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;
    ~RawFile() { close(); }

    /// Opens for reading and appending, creating the file when missing; only a regular file,
    /// never through a link, and without waiting on a FIFO planted there.
    bool open_rw(const std::string& path);
    /// Creates a new file for reading and writing, never opening an existing one or following a
    /// link, with the permission bits `mode` from the start. On Windows a mode without rights for
    /// the others gives the file an access list of the user and the system only.
    bool create_new(const std::string& path, unsigned mode);
    /// Opens an existing regular file for reading only, on the same terms as `open_rw`.
    bool open_read(const std::string& path);
    bool is_open() const { return m_handle != kInvalid; }
    /// Appends all bytes at the end of the file; false on failure.
    bool write(std::string_view data);
    /// The file's size now; -1 on failure.
    std::int64_t size() const;
    /// Reads the first `size` bytes.
    bool read_from_start(std::string& out, std::int64_t size) { return read_at(out, 0, size); }
    /// Reads up to `size` bytes from `offset` on (fewer at the end of the file).
    bool read_at(std::string& out, std::int64_t offset, std::int64_t size);
    /// Empties the file, writes `data` as its new content and flushes it to disk.
    bool replace_contents(std::string_view data);
    bool sync();
    /// Takes an exclusive lock on the file without waiting; false when another handle (of this
    /// or any process) holds it. Closing the handle, or the process ending, releases it, so a
    /// crash leaves no stale lock. The lock leaves the file's bytes readable to others.
    bool try_lock();
    void close();

private:
    static constexpr std::intptr_t kInvalid = -1;
    std::intptr_t m_handle = kInvalid;
};

/// How reading a file that other users may have planted went.
enum class ReadStatus {
    Ok,
    Missing,    ///< nothing at the path
    NotRegular, ///< a link, FIFO, device, folder or socket: left alone
    TooLarge,   ///< more than the limit
    Denied,     ///< no right to read it
    Failed,     ///< any other failure
};

struct FileRead {
    ReadStatus status = ReadStatus::Failed;
    std::string data;
    /// Why it was not read, for the log; empty when it was.
    std::string error;
    bool ok() const { return status == ReadStatus::Ok; }
};

/// Reads the whole file at `path` when it is a regular file of at most `max_size` bytes, never
/// through a link (in the last part of the path) and without waiting on a FIFO or device planted
/// there: the file is opened without blocking, checked on the open handle, then read. Never
/// holds more than `max_size` bytes plus one read block. Any thread.
FileRead read_regular_file(const std::string& path, std::uint64_t max_size);

/// Replaces the file at `path` by one holding `data`, with the permission bits `mode` from the
/// start: written under a temporary name in the same folder, then renamed over the old one, so
/// nobody sees it half written or with other rights. Empty on success, else the reason.
std::string replace_file(const std::string& path, std::string_view data, unsigned mode);

} // namespace platform
