#pragma once
// Registry of the threads this program starts, so that shutdown can tell which are
// still alive and name them; and the process-wide list of exit handlers.
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace frame {

struct ThreadEntry {
    std::uint64_t id; ///< 0 for a thread of `start_thread` that has not run yet
    std::string name;
};

/// Marks the calling thread as one of ours under `name` until the guard goes away.
class ThreadRegistration {
public:
    explicit ThreadRegistration(std::string name);
    ~ThreadRegistration();
    ThreadRegistration(const ThreadRegistration&) = delete;
    ThreadRegistration& operator=(const ThreadRegistration&) = delete;

private:
    std::uint64_t m_id;
};

/// Starts a named thread, registered before this returns (without waiting for it to run).
std::thread start_thread(std::string name, std::function<void()> body);

/// Our threads that are alive now (the main thread is not registered).
std::vector<ThreadEntry> live_threads();

/// Exit handlers run in two phases: the ordinary ones, then the last ones (the log), so that
/// records written while the process ends (the exit watchdog's) still reach the log file.
enum class ExitPhase { Ordinary, Last };

/// Adds an action that runs once at exit, before those of its phase registered earlier (as
/// atexit does).
void register_exit_handler(std::string name, std::function<void()> action,
                           ExitPhase phase = ExitPhase::Ordinary);

/// Runs the handlers of one phase once, newest first; later calls do nothing.
/// A failing handler is logged and the rest still run.
void run_exit_handlers(ExitPhase phase);

/// Both phases.
void run_exit_handlers();

} // namespace frame
