#pragma once
// The operating-system seam: which system this build runs on, and the few native calls
// every layer needs. Per-OS logic takes an `Os` value so all systems are testable here.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

enum class Os { Windows, MacOS, Linux };

constexpr Os current_os() {
#if defined(_WIN32)
    return Os::Windows;
#elif defined(__APPLE__)
    return Os::MacOS;
#else
    return Os::Linux;
#endif
}

/// The path separator of a system.
constexpr char separator(Os os) {
    return os == Os::Windows ? '\\' : '/';
}

/// Line break of text-mode files (CR LF on Windows).
constexpr const char* text_line_end(Os os) {
    return os == Os::Windows ? "\r\n" : "\n";
}

/// Full path of the running executable; empty when it cannot be found.
std::string executable_path();

/// The return addresses on the calling thread's stack, innermost first. Cheap: nothing is looked
/// up until `describe_stack`, which only a trace that is written out needs.
std::vector<void*> capture_stack(int skip_frames = 1);
/// A readable trace of `capture_stack`'s frames, one line each.
std::string describe_stack(const std::vector<void*>& frames);

/// Names the calling thread for debuggers and process listings (truncated as the OS requires).
void set_current_thread_name(const std::string& name);

/// Numeric id of the calling thread as the OS knows it.
std::uint64_t current_thread_id();

/// Sets the process file-creation mask to 0 (no-op where the concept does not exist).
void clear_file_creation_mask();

/// True when the process runs with administrator rights (root / elevated token).
bool current_process_has_admin();

/// Immediate process end without any clean-up.
[[noreturn]] void terminate_process(int code);

} // namespace platform

#include <ctime>
#include <functional>

namespace platform {

/// Local broken-down time of a calendar time.
std::tm local_time(std::time_t t);

/// Runs `handler` (with the signal's name) on a thread of its own, outside any signal context,
/// when the process is interrupted from the keyboard or asked to quit (SIGINT, SIGQUIT; Ctrl+C
/// and Ctrl+Break on Windows). Call before other threads start so none of them takes the signal.
void on_interrupt_signals(std::function<void(const char* signal_name)> handler);

/// Fatal signals (abort, segmentation fault, bus error, illegal instruction, floating-point
/// exception) end the process at once with `code`, without exit actions.
void exit_on_fatal_signals(int code);

} // namespace platform

namespace platform {

/// Switches the process's group, user and effective user to root (POSIX; the process must
/// already hold root rights). Nothing on Windows.
void become_root();

} // namespace platform
