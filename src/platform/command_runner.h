#pragma once
// Runs external programs with their arguments as a list (never through a shell) and captures
// what they print. OS logic takes a CommandRunner so tests can record and script commands.
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace platform {

struct CommandResult {
    bool started = false;
    int exit_code = -1;
    std::string output;   ///< standard output
    std::string errors;   ///< standard error
    bool stopped = false; ///< killed because its caller asked to stop
};

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    /// Runs `program` and waits for it, at most `timeout` seconds when given (then it is killed).
    virtual CommandResult run(const std::string& program, const std::vector<std::string>& arguments,
                              std::optional<double> timeout = std::nullopt) = 0;
    /// Runs `program` and waits for it without a time limit; kills it as soon as `stop` is
    /// requested. Runners that cannot stop a program run it to the end.
    virtual CommandResult run_stoppable(const std::string& program, const std::vector<std::string>& arguments,
                                        std::stop_token stop) {
        (void)stop;
        return run(program, arguments);
    }
};

/// Real processes.
CommandRunner& system_command_runner();

} // namespace platform
