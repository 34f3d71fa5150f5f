/*
 * Asks the dynamic loader for the program's path and the pthread library for the calling thread's
 * id, and names that thread.
 */
#include "platform/os.h"

#include <mach-o/dyld.h>
#include <pthread.h>
#include <vector>

namespace platform {

std::string executable_path() {
    uint32_t size = 0;
    // With no room given this call fails on purpose and stores the needed size.
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1);
    if (_NSGetExecutablePath(buf.data(), &size) != 0)
        return {};
    return std::string(buf.data());
}

// macOS names only the calling thread, and takes at most 63 bytes plus the NUL.
void set_current_thread_name(const std::string& name) {
    ::pthread_setname_np(name.substr(0, 63).c_str());
}

std::uint64_t current_thread_id() {
    std::uint64_t id = 0;
    ::pthread_threadid_np(nullptr, &id);
    return id;
}

} // namespace platform
