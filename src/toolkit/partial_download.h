#pragma once
// The file a download is written into while it runs. In a cache folder it is "<name>.partial"
// with a small record beside it ("<name>.partial.json": URL, expected SHA-512, bytes so far and
// the server's validator), and both outlive a failed attempt or the process, so that the next
// attempt for the same URL and digest asks only for the rest. Elsewhere it is a new file in the
// system's temporary folder, removed unless the download completes.
#include "platform/raw_file.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace toolkit {

inline constexpr const char* partial_suffix = ".partial";
inline constexpr const char* partial_record_suffix = ".partial.json";

class PartialFile {
public:
    /// Resumes "<target>.partial" when its record names the same URL and digest (any letter
    /// case), else starts it empty. When another download of this process writes it now, a
    /// private file beside the target is used instead, removed unless it completes.
    static std::unique_ptr<PartialFile> in_cache(const std::filesystem::path& target, const std::string& url,
                                                 const std::string& sha512);
    /// A new file in the system's temporary folder, removed unless the download completes.
    static std::unique_ptr<PartialFile> scratch();

    ~PartialFile();
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    /// Bytes already there: where the next request starts.
    std::uint64_t size() const { return m_size; }
    /// What the server called the version of these bytes ("If-Range"); empty when unknown.
    const std::string& validator() const { return m_validator; }
    bool resumable() const { return m_resumable; }

    /// Empties the file: the bytes that follow are a whole answer with `validator`.
    void restart(const std::string& validator);
    void write(std::string_view data);
    /// Notes the bytes so far in the record (a resumable file), when an attempt breaks off; a
    /// process that ends abruptly leaves an older count, and the file's own size counts.
    /// Errors are logged only.
    void checkpoint();
    /// Closes the file and stores it under the target's name (or keeps it, without target);
    /// returns its path. The record goes away.
    std::string complete();

private:
    PartialFile() = default;
    void open_private(const std::filesystem::path& folder, const std::string& prefix);
    bool open_partial();
    void save_record();

    platform::RawFile m_file;
    std::filesystem::path m_path, m_record, m_target;
    std::string m_url, m_sha512, m_validator;
    std::uint64_t m_size = 0;
    bool m_resumable = false, m_completed = false, m_claimed = false;
};

/// Removes the partial downloads (and their records) in `folders` that were last written more
/// than `max_age` ago, then the oldest others until they take at most `max_total` bytes
/// together; records without their partial file go too. Returns how many partial files went.
int prune_partial_downloads(const std::vector<std::filesystem::path>& folders,
                            std::chrono::hours max_age = std::chrono::hours(24 * 30),
                            std::uint64_t max_total = 2ull << 30);

} // namespace toolkit
