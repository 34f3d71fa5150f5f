#pragma once
// A scripted process table and starter: the processes the test lists, exit codes it decides,
// and a record of every start and replacement.
#include "platform/process_starter.h"
#include "platform/process_table.h"

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class FakeProcesses : public platform::ProcessTable, public platform::ProcessStarter {
public:
    struct Start {
        std::string program;
        std::vector<std::string> arguments;
    };

    std::vector<platform::ProcessInfo> table;
    /// Exit codes by process id; a process not listed never ends.
    std::map<std::int64_t, int> exit_codes;
    std::vector<Start> started;
    std::vector<Start> replacements;
    /// Called with the new process id after each detached start (to add its children).
    std::function<void(std::int64_t pid, const Start&)> on_start;
    bool refuse_starts = false;
    std::int64_t next_pid = 5000;

    std::vector<platform::ProcessInfo> processes() override { return table; }
    std::optional<int> wait_for_exit(std::int64_t pid, double) override {
        auto it = exit_codes.find(pid);
        return it == exit_codes.end() ? std::nullopt : std::optional<int>(it->second);
    }
    std::optional<std::int64_t> start_detached(const std::string& program,
                                               const std::vector<std::string>& arguments,
                                               std::string* error) override {
        started.push_back({program, arguments});
        if (refuse_starts) {
            if (error)
                *error = "refused by the test";
            return std::nullopt;
        }
        const std::int64_t pid = next_pid++;
        if (on_start)
            on_start(pid, started.back());
        return pid;
    }
    std::string replace_process(const std::string& program,
                                const std::vector<std::string>& arguments) override {
        replacements.push_back({program, arguments});
        return "replacement refused by the test";
    }
};

} // namespace testsupport
