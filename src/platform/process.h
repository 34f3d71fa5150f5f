#pragma once
// Process seam: priority, bitness and starting a program with administrator rights. Every
// system's adapter defines every function here; a call meant for another system only reports
// failure (callers choose by platform::current_os()).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

/// The process priority in the system's own terms: on Windows the priority class as a step
/// from 0 (idle) to 5 (real-time); elsewhere the scheduling niceness (-20 highest, 20 lowest).
/// None when it cannot be read.
std::optional<int> native_process_priority();

/// Sets the priority in the same terms; false when the system refuses, with its reason in `error`.
bool set_native_process_priority(int value, std::string* error = nullptr);

/// True for a 32-bit process on 64-bit Windows; false everywhere else.
bool is_wow64_process();

/// The shell's answer to an elevated start.
struct ShellStartResult {
    bool started = false;
    std::intptr_t instance_code = 0; ///< greater than 32 when the shell started the program
    std::uint32_t error = 0;         ///< system error code when not started (1223: the user refused)
};

/// Windows: starts `file` with `parameters` (an already quoted command-line tail) through the
/// shell's "runas" verb, SEE_MASK_NOASYNC | SEE_MASK_NO_CONSOLE; does not wait for it to end.
ShellStartResult shell_execute_runas(const std::string& file, const std::string& parameters);

/// macOS: asks for administrator rights through Authorization Services with `prompt` (and
/// `icon_path` when given) and runs `executable` with `arguments` as root. Returns the status of
/// the start (0: started).
int authorization_execute(const std::string& executable, const std::vector<std::string>& arguments,
                          const std::string& right_name, const std::string& prompt,
                          const std::string& icon_path);

} // namespace platform
