// Process priority on Linux and macOS: the scheduling niceness.
#include "platform/process.h"

#include <cerrno>
#include <cstring>
#include <sys/resource.h>

namespace platform {

std::optional<int> native_process_priority() {
    errno = 0;
    const int niceness = ::getpriority(PRIO_PROCESS, 0); // -1 is a valid answer: check errno
    if (niceness == -1 && errno != 0)
        return std::nullopt;
    return niceness;
}

bool set_native_process_priority(int value, std::string* error) {
    if (::setpriority(PRIO_PROCESS, 0, value) == 0)
        return true;
    if (error)
        *error = std::strerror(errno);
    return false;
}

bool is_wow64_process() {
    return false;
}

} // namespace platform
