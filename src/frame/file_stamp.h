#pragma once
// What a file looked like when it was last read or written (its size and time): while it is the
// same, nobody else wrote it, and a copy held in memory need not be read again.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace frame {

struct FileStamp {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type time{};
    bool operator==(const FileStamp&) const = default;
};

/// None for a file that is not there or cannot be looked at.
inline std::optional<FileStamp> file_stamp(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec)
        return std::nullopt;
    const auto time = std::filesystem::last_write_time(path, ec);
    if (ec)
        return std::nullopt;
    return FileStamp{size, time};
}

} // namespace frame
