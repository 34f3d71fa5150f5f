#pragma once
// Waiting for a process to end, shared by the Linux and macOS process tables.
#include <cstdint>
#include <optional>

namespace platform::posix {

/// Polls every 50 ms until `pid` has ended or `timeout` seconds passed. The exit code of a child
/// of this process; none for another process (its end is visible, its code is not) or on time-out.
std::optional<int> wait_for_exit(std::int64_t pid, double timeout);

} // namespace platform::posix
