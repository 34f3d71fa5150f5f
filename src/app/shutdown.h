#pragma once
#include <atomic>

namespace app {

/// How long `force_quit` lets surviving threads run before it ends the process anyway.
inline std::atomic<double> exit_timeout{2.0};

/// Runs the exit handlers and ends the process with code 0; a watchdog ("atexit_wait") ends
/// it forcefully about `exit_timeout` seconds later when threads of ours are still alive.
[[noreturn]] void force_quit();

} // namespace app
