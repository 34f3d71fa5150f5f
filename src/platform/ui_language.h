#pragma once
// The user's interface language as the operating system reports it.
#include <string>

namespace platform {

/// Language and region of the user's interface, joined by "_" or "-" ("en_US"). Throws
/// std::runtime_error when the system gives no usable answer (no locale set, an identifier
/// without a known name).
std::string user_ui_locale();

} // namespace platform
