#pragma once
// The operating-system seam: which system this build runs on, and the few native calls
// every layer needs. Per-OS logic takes an `Os` value so all systems are testable here.
#include <cstdint>
#include <string>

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
constexpr char separator(Os os) { return os == Os::Windows ? '\\' : '/'; }

/// Line break of text-mode files (CR LF on Windows).
constexpr const char* text_line_end(Os os) { return os == Os::Windows ? "\r\n" : "\n"; }

/// Full path of the running executable; empty when it cannot be found.
std::string executable_path();

/// A readable stack trace of the calling thread, innermost frame first.
std::string capture_backtrace(int skip_frames = 1);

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

/// Runs `handler` on its own thread when the user interrupts the process from the keyboard
/// (Ctrl+C). Call before other threads start so that none of them receives the signal.
void on_keyboard_interrupt(std::function<void()> handler);

} // namespace platform
