// macOS adapter for the process table: sysctl KERN_PROC_ALL and KERN_PROCARGS2.
#include "platform/process_table.h"

#include "platform/posix/process_wait.h"

#include <cstring>
#include <sys/sysctl.h>
#include <sys/types.h>

namespace platform {

namespace {

// KERN_PROCARGS2: argc, the executable path, padding, then argc NUL-terminated arguments.
std::optional<std::vector<std::string>> command_line_of(pid_t pid) {
    // KERN_ARGMAX bounds the arguments and environment of a process, so a buffer of that size
    // holds the whole answer.
    int max_args = 0;
    size_t size = sizeof max_args;
    int mib_max[2] = {CTL_KERN, KERN_ARGMAX};
    if (::sysctl(mib_max, 2, &max_args, &size, nullptr, 0) != 0 || max_args <= 0)
        return std::nullopt;
    std::vector<char> buffer(static_cast<size_t>(max_args));
    size = buffer.size();
    int mib[3] = {CTL_KERN, KERN_PROCARGS2, static_cast<int>(pid)};
    // Fails for a process that has ended or that this user may not inspect; the process then stays
    // in the table without arguments.
    if (::sysctl(mib, 3, buffer.data(), &size, nullptr, 0) != 0 || size < sizeof(int))
        return std::nullopt;
    int argc = 0;
    std::memcpy(&argc, buffer.data(), sizeof argc);
    size_t at = sizeof argc;
    while (at < size && buffer[at] != '\0') // executable path
        ++at;
    while (at < size && buffer[at] == '\0') // padding
        ++at;
    std::vector<std::string> out;
    // The environment follows the arguments, so the count has to end the loop. With argc 2 and
    // "/bin/ls\0\0\0ls\0-l\0PATH=...", the path starts at 4 and the padding at 11; "ls" is read at
    // 14 and "-l" at 17, and PATH is left alone.
    while (at < size && static_cast<int>(out.size()) < argc) {
        const char* start = buffer.data() + at;
        // Bounded by what the kernel wrote, since the last string may lack its NUL.
        const size_t length = ::strnlen(start, size - at);
        out.emplace_back(start, length);
        at += length + 1;
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

class MacProcessTable : public ProcessTable {
public:
    std::vector<ProcessInfo> processes() override {
        std::vector<ProcessInfo> out;
        int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_ALL, 0};
        size_t size = 0;
        // Without a buffer this call only tells the size needed.
        if (::sysctl(mib, 4, nullptr, &size, nullptr, 0) != 0)
            return out;
        // Processes may start between the two calls, and the second fails when the list no longer
        // fits; 16 spare entries leave room for them.
        std::vector<kinfo_proc> procs(size / sizeof(kinfo_proc) + 16);
        size = procs.size() * sizeof(kinfo_proc);
        if (::sysctl(mib, 4, procs.data(), &size, nullptr, 0) != 0)
            return out;
        // Drops the spare entries that the second call did not fill, which would otherwise appear
        // as processes with pid 0.
        procs.resize(size / sizeof(kinfo_proc));
        for (const auto& p : procs) {
            ProcessInfo info;
            info.pid = p.kp_proc.p_pid;
            info.parent_pid = p.kp_eproc.e_ppid;
            info.arguments = command_line_of(p.kp_proc.p_pid);
            out.push_back(std::move(info));
        }
        return out;
    }

    std::optional<int> wait_for_exit(std::int64_t pid, double timeout) override {
        return posix::wait_for_exit(pid, timeout);
    }
};

} // namespace

ProcessTable& system_process_table() {
    // Made at the first call and shared by all callers; it holds no state of its own.
    static MacProcessTable table;
    return table;
}

} // namespace platform
