/*
 * Asks the kernel through /proc and a direct system call for the program's path and the calling
 * thread's id, and names that thread.
 */
#include "platform/os.h"

#include <climits>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

std::string executable_path() {
    char buf[PATH_MAX];
    // readlink adds no terminating NUL, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Linux takes at most 15 bytes plus the NUL and refuses a longer name outright, hence the cut.
void set_current_thread_name(const std::string& name) {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

std::uint64_t current_thread_id() {
    return static_cast<std::uint64_t>(::syscall(SYS_gettid));
}

} // namespace platform
