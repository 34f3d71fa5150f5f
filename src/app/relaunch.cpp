/*
 * Starts the Launcher anew, either by launching an elevated copy and ending this process or by
 * replacing this process in place. `rerun` settles the arguments first, then closes critical work,
 * then takes one of the two paths with the calls that `relaunch_calls` hands out. The elevated
 * path seals the stored commands before it launches, and gives up the single-instance mark only
 * once the launch has returned, so a refusal leaves the mark held. The plain path gives it up
 * beforehand, since nothing here runs after a successful replacement.
 */
#include "app/relaunch.h"

#include "app/resume_seal.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/single_instance.h"
#include "frame/text.h"
#include "platform/os.h"
#include "toolkit/critical_work.h"
#include "toolkit/process.h"

#include <chrono>
#include <filesystem>

namespace app {

// Allocated once and never deleted, so the list stays usable while static objects are being
// destroyed.
toolkit::CallbackList<void(bool)>& rerun_event() {
    static auto* event = new toolkit::CallbackList<void(bool)>();
    return *event;
}

void RerunWait::clear() {
    std::lock_guard lock(m_mutex);
    m_set = false;
}

void RerunWait::set() {
    {
        std::lock_guard lock(m_mutex);
        m_set = true;
    }
    m_cv.notify_all();
}

// The predicate is tested before the first sleep and after each wake-up: an earlier `set` returns
// true at once, and a spurious wake-up does not end the wait.
bool RerunWait::wait(double seconds) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return m_set; });
}

RerunWait& rerun_wait() {
    static auto* event = new RerunWait();
    return *event;
}

bool runs_from_build_tree(const std::string& executable) {
    std::error_code ec;
    // For "/work/build/bin/launcher" the folder is "/work/build/bin" and the file looked for is
    // "/work/build/CMakeCache.txt". The error code makes a path that cannot be examined count as
    // false instead of throwing.
    const auto folder = std::filesystem::path(executable).parent_path();
    return std::filesystem::is_regular_file(folder.parent_path() / "CMakeCache.txt", ec);
}

RelaunchCalls RelaunchCalls::native() {
    RelaunchCalls calls;
    calls.executable = [] { return platform::executable_path(); };
    calls.arguments = [] { return process_arguments(); };
    calls.run_as_admin = [](const std::string& program, const std::vector<std::string>& arguments) {
        toolkit::run_as_admin(program, arguments);
    };
    calls.release_mark = [] { frame::del_mark(single_instance_mark()); };
    calls.starter = &platform::system_process_starter();
    calls.exit_now = [](int code) { platform::terminate_process(code); };
    // Read once: `relaunch_calls` keeps the object built on first use, so a later change of
    // `exit_timeout` does not reach it.
    calls.wait_seconds = exit_timeout.load();
    return calls;
}

RelaunchCalls& relaunch_calls() {
    static auto* calls = new RelaunchCalls(RelaunchCalls::native());
    return *calls;
}

void rerun(bool as_admin, const std::optional<std::vector<std::string>>& service_flags) {
    RelaunchCalls& calls = relaunch_calls();
    const std::string executable = calls.executable();
    std::vector<std::string> arguments;
    if (runs_from_build_tree(executable)) {
        const auto all = without_resume_key(calls.arguments());
        if (!all.empty())
            arguments.assign(all.begin() + 1, all.end());
    }
    if (service_flags) {
        // A list that is present but empty still strips the old service flags; only `nullopt`
        // leaves them in place.
        arguments = split_service_flags(arguments).kept;
        arguments.insert(arguments.end(), service_flags->begin(), service_flags->end());
    }
    frame::e("rerun wait clear");
    // Cleared before the callbacks run, so that a `set` made by one of them still ends the wait
    // early.
    rerun_wait().clear();
    // A firmware write ends before another instance takes over; none begins meanwhile.
    toolkit::close_critical_work();
    if (!toolkit::wait_for_critical_work(toolkit::kCriticalWorkLimitSeconds))
        frame::e("The firmware write did not end: the Launcher relaunches anyway");
    if (as_admin) {
        // The stored commands count in the elevated instance only with this relaunch's secret.
        const auto sealed = resume_seal().seal(
            frame::get_slug_named_storage(kElevationStoreName, frame::StorageFormat::JSON));
        arguments.insert(arguments.end(), sealed.begin(), sealed.end());
        frame::i("calling run as admin ", executable, frame::to_text(without_resume_key(arguments)));
        try {
            calls.run_as_admin(executable, arguments); // a refusal leaves from here
        } catch (...) {
            toolkit::reopen_critical_work();
            if (sealed.size() == 2) { // refused: nobody takes the secret
                std::error_code ec;
                std::filesystem::remove(sealed[1], ec);
            }
            throw;
        }
        frame::i("run as admin done");
        // The elevated launch has returned by now, so a failure in here is only logged and this
        // process still ends.
        try {
            calls.release_mark();
            frame::i("calling rerun callbacks");
            rerun_event().call(as_admin);
            frame::i("rerun callbacks done. Waiting... ");
            rerun_wait().wait(calls.wait_seconds);
        } catch (...) {
            toolkit::log_current_failure("rerun");
        }
        frame::i("will _exit");
        calls.exit_now(0);
        toolkit::reopen_critical_work(); // only tests come back here
        return;
    }
    try {
        calls.release_mark();
    } catch (...) {
        toolkit::log_current_failure("rerun: releasing the single-instance mark");
    }
    frame::i("rerun replacing the process:", executable, frame::to_text(arguments));
    const std::string error = calls.starter->replace_process(executable, arguments);
    frame::e("rerun could not replace the process:", error);
    toolkit::reopen_critical_work();
}

} // namespace app
