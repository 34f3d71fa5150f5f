// Linux adapter for the process table: /proc.
#include "platform/process_table.h"

#include "platform/posix/process_wait.h"

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sys/types.h>

namespace platform {

namespace {

// Tells the process folders of /proc from its other entries, such as "self" or "meminfo". An empty
// name is no number.
bool all_digits(const char* s) {
    if (!*s)
        return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

// The parent from /proc/PID/stat: the fourth field, after the parenthesised name (which may
// itself hold blanks and parentheses, hence the last ')').
std::int64_t parent_of(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    // After the last ')' come a blank, the state letter and another blank, so the parent starts
    // four places on. In "42 (sh) S 7" the ')' is at 6 and the 7 at 10. A process that ended
    // meanwhile leaves the text empty, which gives 0.
    if (close == std::string::npos || close + 4 >= text.size())
        return 0;
    return std::strtoll(text.c_str() + close + 4, nullptr, 10);
}

std::optional<std::vector<std::string>> command_line_of(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
    // The process can end between the listing of /proc and this open; it then stays in the table
    // without arguments.
    if (!in)
        return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.empty()) // kernel threads and zombies
        return std::nullopt;
    std::vector<std::string> out;
    std::string::size_type start = 0;
    // Each argument ends in a NUL: "ls\0-l\0" gives "ls" and "-l", and the loop stops at 6, the
    // size, without adding an empty last one. An empty argument in the middle is kept.
    while (start < data.size()) {
        auto end = data.find('\0', start);
        // A process may have overwritten its arguments, so the last NUL can be missing.
        if (end == std::string::npos)
            end = data.size();
        out.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

class LinuxProcessTable : public ProcessTable {
public:
    std::vector<ProcessInfo> processes() override {
        std::vector<ProcessInfo> out;
        DIR* dir = ::opendir("/proc");
        if (!dir)
            return out;
        // The processes are read one after another, so the result is no snapshot of a single
        // moment.
        while (dirent* entry = ::readdir(dir)) {
            if (!all_digits(entry->d_name))
                continue;
            const std::string pid = entry->d_name;
            ProcessInfo info;
            info.pid = std::strtoll(pid.c_str(), nullptr, 10);
            info.parent_pid = parent_of(pid);
            info.arguments = command_line_of(pid);
            out.push_back(std::move(info));
        }
        ::closedir(dir);
        return out;
    }

    std::optional<int> wait_for_exit(std::int64_t pid, double timeout) override {
        return posix::wait_for_exit(pid, timeout);
    }
};

} // namespace

ProcessTable& system_process_table() {
    // Made at the first call and shared by all callers; it holds no state of its own.
    static LinuxProcessTable table;
    return table;
}

} // namespace platform
