#pragma once
// SHA-512 digests of files, as the software catalogue states them.
#include <string>

namespace toolkit {

/// The SHA-512 digest of the file as 128 lower-case hexadecimal digits. Throws
/// frame::KolvraneError when the file cannot be read.
std::string file_sha512(const std::string& path);

} // namespace toolkit
