// The replacement of systems without exec and the exit actions it runs first. No Qt, so the
// Windows adapter build links it too.
#include "platform/process_starter.h"

#include <cstdio>
#include <mutex>

namespace platform {

namespace {
std::mutex g_exit_actions_mutex;
std::function<void()> g_exit_actions;
} // namespace

void set_exit_actions(std::function<void()> actions) {
    std::lock_guard lock(g_exit_actions_mutex);
    g_exit_actions = std::move(actions);
}

std::string start_then_end(const std::function<std::string()>& start, const std::function<void(int)>& end) {
    std::string error = start();
    if (!error.empty())
        return error;
    std::function<void()> actions;
    {
        std::lock_guard lock(g_exit_actions_mutex);
        actions = g_exit_actions;
    }
    if (actions)
        actions();
    std::fflush(nullptr);
    end(0);
    return {};
}

} // namespace platform
