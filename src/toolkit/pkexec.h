#pragma once
// Linux: starting a program with administrator rights through polkit's "pkexec". pkexec asks
// for the password and then replaces itself by the program (same process id), so the start
// is known to have worked once that process no longer runs pkexec; when it ends still being
// pkexec, the prompt was refused or dismissed.
#include "platform/process_starter.h"
#include "platform/process_table.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace toolkit {

struct PkexecCalls {
    /// Full path of a program found on the search path; none when absent.
    std::function<std::optional<std::string>(const std::string& name)> find_program;
    std::function<std::optional<std::string>(const std::string& name)> environment;
    platform::ProcessStarter* starter = nullptr;
    platform::ProcessTable* table = nullptr;
    std::function<void(double seconds)> sleep;
    /// How long the user may take to answer the prompt.
    double answer_timeout = 300.0;
    double poll_interval = 0.1;

    static PkexecCalls native();
};

/// Environment that a graphical program needs and pkexec drops; passed on through "env".
inline constexpr const char* kPkexecKeptVariables[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY",
                                                       "XDG_RUNTIME_DIR", "KOLVRANE_DATA_DIR"};

/// The pkexec command line for `program` with `arguments`: pkexec, env with the kept
/// variables that are set, then the program and its arguments, each one list entry.
std::vector<std::string> pkexec_command(const PkexecCalls& calls, const std::string& pkexec,
                                        const std::string& env, const std::string& program,
                                        const std::vector<std::string>& arguments);

/// Starts `program` as root and returns once it runs; ElevationError when pkexec is missing,
/// cannot start, or the prompt was refused or not answered in time.
void pkexec_run_as_admin(const PkexecCalls& calls, const std::string& program,
                         const std::vector<std::string>& arguments);

} // namespace toolkit
