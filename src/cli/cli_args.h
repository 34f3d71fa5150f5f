#pragma once
// The command line of the command-line tool: one command, its operands and the common options.
// A command line that does not parse ends the tool with status 2 and the reason.
#include <optional>
#include <string>
#include <vector>

namespace cli {

/// The tool's exit statuses; scripts rely on them.
enum Status : int {
    kDone = 0,
    kFailed = 1,
    kUsage = 2,
    kNothingToDo = 3,
    kRightsNeeded = 4,
    kUnreachable = 5,
};

struct Args {
    std::string command;
    std::vector<std::string> operands;
    bool json = false;
    bool quiet = false;
    /// Longest wait for any answer from the network, in seconds.
    double timeout = 10.0;
    /// How long announcements of devices and servers are gathered before a list is made.
    double listen = 2.0;
    bool all = false;
    bool yes = false;
    bool password_stdin = false;
    std::optional<std::string> device;
    std::optional<std::string> since;
};

struct Parsed {
    Args args;
    /// Why the command line is refused; empty when it parsed.
    std::string error;
    bool help = false;
};

/// Parses `argv` without the program name.
Parsed parse_args(const std::vector<std::string>& argv);

/// The usage text.
std::string usage();

} // namespace cli
