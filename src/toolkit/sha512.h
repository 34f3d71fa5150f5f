#pragma once
// SHA-512 digests of files, as the software catalogue states them.
#include <string>

namespace toolkit {

/// The SHA-512 digest of the file as 128 lower-case hexadecimal digits. Throws
/// frame::KolvraneError when the file cannot be read.
std::string file_sha512(const std::string& path);

/// Copies `from` into the new file `to` (created with the permission bits `mode`, never over an
/// existing file or through a link) and returns the digest of the bytes written, which are
/// exactly the bytes of the copy whatever happens to `from` meanwhile. Throws
/// frame::KolvraneError; a failed copy leaves no file behind.
std::string copy_with_sha512(const std::string& from, const std::string& to, unsigned mode);

/// Two hexadecimal digests are the same whatever the letter case.
bool digest_equals(const std::string& a, const std::string& b);

} // namespace toolkit
