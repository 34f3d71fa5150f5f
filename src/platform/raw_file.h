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

    /// Opens for reading and appending, creating the file when missing.
    bool open_rw(const std::string& path);
    /// Creates a new file for reading and writing, never opening an existing one or following a
    /// link, with the permission bits `mode` from the start. On Windows a mode without rights for
    /// the others gives the file an access list of the user and the system only.
    bool create_new(const std::string& path, unsigned mode);
    bool is_open() const { return m_handle != kInvalid; }
    /// Appends all bytes at the end of the file; false on failure.
    bool write(std::string_view data);
    /// The file's size now; -1 on failure.
    std::int64_t size() const;
    /// Reads the first `size` bytes.
    bool read_from_start(std::string& out, std::int64_t size);
    /// Empties the file, writes `data` as its new content and flushes it to disk.
    bool replace_contents(std::string_view data);
    bool sync();
    void close();

private:
    static constexpr std::intptr_t kInvalid = -1;
    std::intptr_t m_handle = kInvalid;
};

/// Replaces the file at `path` by one holding `data`, with the permission bits `mode` from the
/// start: written under a temporary name in the same folder, then renamed over the old one, so
/// nobody sees it half written or with other rights. Empty on success, else the reason.
std::string replace_file(const std::string& path, std::string_view data, unsigned mode);

} // namespace platform
