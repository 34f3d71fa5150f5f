/*
 * Each turn of the loop asks waitpid first, which also reaps an ended child, then probes the
 * process with signal 0, and checks the deadline last, so a zero timeout still gets one look.
 */
#include "platform/posix/process_wait.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>

namespace platform::posix {

std::optional<int> wait_for_exit(std::int64_t pid, double timeout) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
        // waitpid gives 0 while the child runs. A child ended by a signal has no exit code and
        // yields none.
        if (r == static_cast<pid_t>(pid))
            return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
        // Not our child: its end is visible, its exit code is not.
        if (r == -1 && ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH)
            return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace platform::posix
