#pragma once
// An unbuffered file handle: every write goes straight to the OS, so a record is on
// disk (in the page cache) as soon as the call returns.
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

    /// Opens for reading and writing, creating the file when missing, positioned at its end.
    bool open_rw(const std::string& path);
    /// Creates a new file for reading and writing, never opening an existing one or following a
    /// link, with the permission bits `mode` from the start. On Windows a mode without rights for
    /// the others gives the file an access list of the user and the system only.
    bool create_new(const std::string& path, unsigned mode);
    bool is_open() const { return m_handle != kInvalid; }
    /// Writes all bytes at the current position; false on failure.
    bool write(std::string_view data);
    /// Current position (the size, since every write goes to the end); -1 on failure.
    std::int64_t position() const;
    /// Reads the first `size` bytes.
    bool read_from_start(std::string& out, std::int64_t size);
    /// Empties the file, writes `data` from its start and flushes it to disk.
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
