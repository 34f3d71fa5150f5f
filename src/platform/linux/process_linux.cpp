// Elevated starts exist only on Windows and macOS; here they report failure.
#include "platform/process.h"

namespace platform {

ShellStartResult shell_execute_runas(const std::string&, const std::string&) {
    return {false, 0, 50}; // ERROR_NOT_SUPPORTED
}

int authorization_execute(const std::string&, const std::vector<std::string>&, const std::string&,
                          const std::string&, const std::string&) {
    return -60008; // errAuthorizationInternal
}

} // namespace platform
