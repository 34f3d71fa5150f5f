// Replacing the running process on Linux and macOS: execv with the argument list.
#include "platform/process_starter.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace platform {

std::string native_replace_process(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> owned;
    owned.reserve(arguments.size() + 1);
    owned.push_back(program);
    owned.insert(owned.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : owned)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return std::string("exec of ") + program + " failed: " + std::strerror(errno);
}

} // namespace platform
