#pragma once
// Process table seam: the running processes with their command lines, and waiting for one of
// them to end. Each system's adapter defines `system_process_table`; tests use fakes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ProcessInfo {
    std::int64_t pid = 0;
    std::int64_t parent_pid = 0;
    /// The command line, program first; none when it cannot be read (other users, system).
    std::optional<std::vector<std::string>> arguments;
};

class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    /// A snapshot of every process the system lists.
    virtual std::vector<ProcessInfo> processes() = 0;
    /// Waits at most `timeout` seconds for the process to end and gives its exit code; none
    /// when it is still running at the deadline or its exit code cannot be obtained.
    virtual std::optional<int> wait_for_exit(std::int64_t pid, double timeout) = 0;
};

/// The processes of this system.
ProcessTable& system_process_table();

} // namespace platform
