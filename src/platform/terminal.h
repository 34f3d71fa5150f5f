#pragma once
// A line typed at the process's terminal with its echo off, for secrets a command-line tool
// asks for (never taken from its command line, where other users' process lists show them).
#include <optional>
#include <string>

namespace platform {

/// Shows `prompt` on the terminal and reads one line without echoing it; none when the process
/// has no terminal (a script, a service). Blocks until the line ends.
std::optional<std::string> read_secret_line(const std::string& prompt);

} // namespace platform
