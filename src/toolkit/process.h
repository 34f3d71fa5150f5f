#pragma once
// Process functions: administrator check, elevated start, priority, 64-bit test. The rules of
// each system are pure functions (process_rules) so that every system's are checked anywhere;
// the native calls go through platform/process.h.
#include "frame/errors.h"
#include "platform/os.h"
#include "platform/process.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace toolkit {

/// An operation that exists only on Windows and macOS: "Running on Unknown OS".
class UnknownOsError : public frame::KolvraneError {
public:
    UnknownOsError() : KolvraneError("Running on Unknown OS") {}
};

/// Administrator rights were not granted, or an elevated start was refused.
class ElevationError : public frame::KolvraneError {
public:
    using KolvraneError::KolvraneError;
};

inline constexpr const char* kElevationPrompt =
    "Kolvrane Audio software wants to make changes on your computer.\n";

/// Windows: the process runs elevated; macOS and Linux: its effective user is root.
bool current_process_has_admin();

/// True when the process is 64-bit, or a 32-bit process on 64-bit Windows.
bool is_windows_64bit();

/// The process priority as a percentage (0 lowest, 100 highest); -1 when it cannot be read.
double proc_priority();
/// Sets the process priority from a percentage; false (logged) when the system refuses.
bool proc_priority(double percent);

/// Starts `program` with administrator rights and returns once it was started. Windows: the
/// shell's "runas" verb, the arguments quoted and joined by single spaces. macOS: the
/// authorisation prompt. Linux: pkexec. ElevationError when the rights were not granted.
void run_as_admin(const std::string& program, const std::vector<std::string>& arguments);

/// The native calls of an elevated start; tests put fakes in.
struct ElevationCalls {
    std::function<platform::ShellStartResult(const std::string& file, const std::string& parameters)>
        shell_execute_runas;
    std::function<int(const std::string& executable, const std::vector<std::string>& arguments,
                      const std::string& right_name, const std::string& prompt, const std::string& icon_path)>
        authorization_execute;
    std::function<void(const std::string& program, const std::vector<std::string>& arguments)> pkexec;

    static ElevationCalls native();
};

/// `run_as_admin` as it runs on `os`.
void run_as_admin(platform::Os os, const ElevationCalls& calls, const std::string& program,
                  const std::vector<std::string>& arguments);

/// macOS: runs `executable` as root after the authorisation prompt `prompt_text` (and icon);
/// ElevationError "No privileges granted." when the start failed or was refused.
void cocoasudo(const ElevationCalls& calls, const std::string& executable,
               const std::vector<std::string>& arguments, const std::string& package_name,
               const std::string& prompt_text, const std::string& prompt_icon_path = {});

namespace process_rules {

/// Rounds to the nearest whole number, halves to the even one.
long long round_half_even(double x);

/// Windows priority classes in steps of 20: 0 idle, 1 below normal, 2 normal, 3 above normal,
/// 4 high, 5 real-time.
int windows_priority_step(double percent);
double windows_priority_percent(int step);

/// Niceness from -20 (highest) to 20 (lowest); 100 percent is the highest priority.
int mac_niceness(double percent);
double mac_priority_percent(int niceness);

/// The native value for `percent` on `os`, and back (Windows: class step; others: niceness).
int native_priority(platform::Os os, double percent);
double priority_percent(platform::Os os, int native);

/// One argument as the Windows command-line parser reads it back unchanged: quoted when it
/// is empty or holds blanks or quotes, with backslashes before quotes doubled.
std::string windows_quote_argument(std::string_view argument);

/// A ".bat" or ".cmd" program: its command line goes through the command interpreter.
bool is_batch_file(std::string_view program);

/// The parameter string of a Windows start: each argument quoted, joined by single spaces. For
/// a batch file, arguments that the command interpreter would expand or split whatever the
/// quoting ('%', '!', '"', line breaks) are refused with ElevationError; a NUL is always refused.
std::string windows_parameters(const std::vector<std::string>& arguments, bool batch_file = false);

/// The argument vector of a macOS authorised start: every double quote removed.
std::vector<std::string> mac_authorization_arguments(const std::vector<std::string>& arguments);

} // namespace process_rules

} // namespace toolkit
