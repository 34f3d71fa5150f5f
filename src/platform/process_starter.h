#pragma once
// Starting programs that outlive the call: detached starts, and replacing the running process
// by another program. Arguments always travel as a list.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class ProcessStarter {
public:
    virtual ~ProcessStarter() = default;
    /// Starts `program` without waiting for it; its process id, or none with the reason in
    /// `error`.
    virtual std::optional<std::int64_t> start_detached(const std::string& program,
                                                       const std::vector<std::string>& arguments,
                                                       std::string* error = nullptr) = 0;
    /// Replaces the running process by `program`; returns only when that failed, with the reason.
    virtual std::string replace_process(const std::string& program,
                                        const std::vector<std::string>& arguments) = 0;
};

/// Real processes.
ProcessStarter& system_process_starter();

/// What must run before a replacement ends this process without exec (Windows): the exit
/// handlers, which save the stores. The frame sets it when the first exit handler is registered.
void set_exit_actions(std::function<void()> actions);

/// The replacement of systems without exec: `start` starts the program (an error text, empty on
/// success); then the exit actions run and `end` ends this process with status 0. Returns only
/// when the start failed, with the reason.
std::string start_then_end(const std::function<std::string()>& start,
                           const std::function<void(int code)>& end);

/// The native replacement: POSIX exec; on Windows the program is started (each argument quoted
/// as the Windows command-line parser reads it back) and this process ends after its exit
/// handlers ran. Returns only when that failed, with the reason.
std::string native_replace_process(const std::string& program, const std::vector<std::string>& arguments);

} // namespace platform
