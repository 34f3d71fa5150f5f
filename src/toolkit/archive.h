#pragma once
// Archive type detection and safe extraction of downloaded software: zip archives with the
// built-in reader, bzip2 and gzip tar archives with the system's tar tool (built-in reader as the
// fallback). No entry is ever written outside the destination folder.
#include "frame/errors.h"

#include <string>

namespace toolkit {

enum class ArchiveType { tbz = 0, tgz = 1, zip = 2 };

class ArchiveError : public frame::KolvraneError {
public:
    using KolvraneError::KolvraneError;
};

/// The type from the file's first four bytes, else from its name. Throws ArchiveError
/// "Unknown archive type for: {path}" when neither tells, or when the file cannot be read.
ArchiveType get_archive_type(const std::string& path);

/// Unpacks the archive into `destination` (created when missing). Entries with absolute paths,
/// parent folder references or links leading outside the destination are refused: the error is
/// logged and an ArchiveError names the entry. Nothing is written when an entry is refused.
void extract_archive(const std::string& path, const std::string& destination);

namespace detail {
/// `extract_archive` with another tar program (tests of the fallback).
void extract_archive(const std::string& path, const std::string& destination, const std::string& tar_program);
} // namespace detail

} // namespace toolkit
