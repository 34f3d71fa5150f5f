#pragma once
// Lets native adapters, which see only the standard library, write into the application log.
#include <functional>
#include <string>

namespace platform {

using DiagnosticsSink = std::function<void(int level, const std::string& text)>;

/// Installed by the log when it starts; before that, reports go to the standard error stream.
void set_diagnostics_sink(DiagnosticsSink sink);

/// Level numbers as the log's: 0 information, 1 debug, 2 warning, 3 error.
void report(int level, const std::string& text);

} // namespace platform
