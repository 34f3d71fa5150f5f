#pragma once
// Relaunching the Launcher: elevated (a new instance with administrator rights takes over and
// this one ends) or plain (this process is replaced, for instance after the launcher flags
// changed). The calls that leave the process go through RelaunchCalls so tests can follow them.
#include "platform/process_starter.h"
#include "toolkit/callback_list.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace app {

/// Called with `as_admin` just before an elevated relaunch ends this process.
toolkit::CallbackList<void(bool)>& rerun_event();

/// An event that the relaunch waits on; nothing sets it, so the wait lasts `timeout`.
class RerunWait {
public:
    void clear();
    void set();
    /// True when set within `seconds`.
    bool wait(double seconds);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_set = false;
};
RerunWait& rerun_wait();

struct RelaunchCalls {
    std::function<std::string()> executable;
    /// The process arguments, program first.
    std::function<std::vector<std::string>()> arguments;
    std::function<void(const std::string& program, const std::vector<std::string>& arguments)> run_as_admin;
    std::function<void()> release_mark;
    platform::ProcessStarter* starter = nullptr;
    /// Ends the process at once without exit handlers; returns only in tests.
    std::function<void(int code)> exit_now;
    double wait_seconds = 2.0;

    static RelaunchCalls native();
};

/// The calls `rerun` uses; tests replace them.
RelaunchCalls& relaunch_calls();

/// True when `executable` runs from a build tree (its folder's parent holds "CMakeCache.txt"):
/// a developer's build keeps its command line when it relaunches; an installed Launcher
/// relaunches without arguments and takes its stored flags at start.
bool runs_from_build_tree(const std::string& executable);

/// Relaunches; does not come back when it worked. Elevated: raises when the rights were
/// refused. Plain: comes back only when the process could not be replaced (logged).
/// `service_flags`, when given, are the options that redirect or weaken the online service
/// (see `split_service_flags`) the new process gets on its command line, in place of any the
/// arguments kept from this one hold.
void rerun(bool as_admin = false,
           const std::optional<std::vector<std::string>>& service_flags = std::nullopt);

} // namespace app
