/*
 * Turns requests for process priority and for an elevated start into what each system expects. The
 * pure rules convert percentages to native priorities and back, and prepare arguments for the
 * Windows command line or the macOS authorisation call. The elevated start picks its branch by
 * operating system, prepares the arguments and hands them to one of the replaceable native calls.
 * A refused or failed start surfaces as an exception, whereas a priority that cannot be read or
 * set is logged and reported in the return value.
 */
#include "toolkit/process.h"

#include "toolkit/pkexec.h"

#include "frame/log.h"
#include "frame/text.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace toolkit {

namespace process_rules {

// Works from the floor, so 2.5 gives 2 and 3.5 gives 4. For -2.5 the floor is -3 with a rest of
// 0.5, which rounds up to -2; the remainder of a negative odd number is -1, hence the test against
// 0 and not for 1.
long long round_half_even(double x) {
    const double floor = std::floor(x);
    const double rest = x - floor;
    auto whole = static_cast<long long>(floor);
    if (rest > 0.5 || (rest == 0.5 && whole % 2 != 0))
        ++whole;
    return whole;
}

// 50 percent is 2.5 steps and becomes 2, while 70 percent is 3.5 and becomes 4. Values out of
// range end at the nearest limit: 150 percent gives 5.
int windows_priority_step(double percent) {
    return static_cast<int>(std::clamp<long long>(round_half_even(percent / 20.0), 0, 5));
}

// Gives the step's own percentage, not the one once asked for: 50 percent is stored as step 2 and
// reads back as 40.
double windows_priority_percent(int step) {
    return std::clamp(step, 0, 5) * 20.0;
}

// One unit of niceness is 2.5 percent, and the scale runs backwards: 0 percent gives 20, 50 gives
// 0 and 100 gives -20.
int mac_niceness(double percent) {
    return static_cast<int>(20 - std::clamp<long long>(round_half_even(percent * 40.0 / 100.0), 0, 40));
}

double mac_priority_percent(int niceness) {
    return (20 - std::clamp(niceness, -20, 20)) / 40.0 * 100.0;
}

// Every system other than Windows uses the niceness scale, Linux included.
int native_priority(platform::Os os, double percent) {
    return os == platform::Os::Windows ? windows_priority_step(percent) : mac_niceness(percent);
}

double priority_percent(platform::Os os, int native) {
    return os == platform::Os::Windows ? windows_priority_percent(native) : mac_priority_percent(native);
}

std::string windows_quote_argument(std::string_view argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos)
        return std::string(argument);
    std::string out = "\"";
    // The loop has no end condition, because backslashes at the very end must still be counted and
    // doubled before it breaks off. Each pass takes one run of backslashes and the character after
    // it.
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < argument.size() && argument[i] == '\\') {
            ++i;
            ++backslashes;
        }
        if (i == argument.size()) {
            out.append(backslashes * 2, '\\'); // the closing quote must stay a quote
            break;
        }
        if (argument[i] == '"') {
            // Each backslash before a quote is doubled and one more escapes the quote itself: one
            // backslash and a quote become three backslashes and a quote.
            out.append(backslashes * 2 + 1, '\\');
            out += '"';
        } else {
            out.append(backslashes, '\\');
            out += argument[i];
        }
    }
    return out + "\"";
}

bool is_batch_file(std::string_view program) {
    auto ends_with = [&](std::string_view suffix) {
        // Without this test, a name shorter than the suffix would put the start of the comparison
        // before the string.
        if (program.size() < suffix.size())
            return false;
        return std::equal(suffix.begin(), suffix.end(), program.end() - static_cast<long>(suffix.size()),
                          [](char s, char p) { return std::tolower(static_cast<unsigned char>(p)) == s; });
    };
    return ends_with(".bat") || ends_with(".cmd");
}

std::string windows_parameters(const std::vector<std::string>& arguments, bool batch_file) {
    std::string out;
    for (const std::string& argument : arguments) {
        // The parameters reach Windows as text that ends at a NUL, so everything after it would be
        // lost.
        if (argument.find('\0') != std::string::npos)
            throw ElevationError("An argument holds a NUL character");
        std::string quoted;
        if (batch_file) {
            // The command interpreter expands '%' and '!' even inside quotes and cannot escape a
            // quote, so such arguments cannot be passed safely at all.
            if (argument.find_first_of("%!\"\r\n") != std::string::npos)
                throw ElevationError("Argument not allowed for a batch file: " + argument);
            // Beside blanks and the interpreter's operators, ',', ';' and '=' also separate batch
            // arguments, so a=b is passed as "a=b" in quotes.
            const bool special =
                argument.empty() || argument.find_first_of(" \t&|<>^(),;=") != std::string::npos;
            quoted = special ? "\"" + argument + "\"" : argument;
        } else {
            quoted = windows_quote_argument(argument);
        }
        // An empty argument has already become a pair of quotes, so the text is empty only before
        // the first argument.
        if (!out.empty())
            out += ' ';
        out += quoted;
    }
    return out;
}

std::vector<std::string> mac_authorization_arguments(const std::vector<std::string>& arguments) {
    std::vector<std::string> out;
    out.reserve(arguments.size());
    // Taken by value, so the quotes are removed from a copy and the caller's list stays as it is.
    // An argument made up only of quotes becomes empty but keeps its place.
    for (std::string argument : arguments) {
        argument.erase(std::remove(argument.begin(), argument.end(), '"'), argument.end());
        out.push_back(std::move(argument));
    }
    return out;
}

} // namespace process_rules

bool current_process_has_admin() {
    return platform::current_process_has_admin();
}

bool is_windows_64bit() {
    // Pointers of 8 bytes settle it for a 64-bit build; only a 32-bit one has to ask the system.
    return sizeof(void*) == 8 || platform::is_wow64_process();
}

double proc_priority() {
    const std::optional<int> native = platform::native_process_priority();
    if (!native) {
        frame::w("Cannot read the process priority");
        // Lies outside the range of 0 to 100, so it cannot be mistaken for a real priority.
        return -1;
    }
    return process_rules::priority_percent(platform::current_os(), *native);
}

bool proc_priority(double percent) {
    const int native = process_rules::native_priority(platform::current_os(), percent);
    std::string error;
    if (platform::set_native_process_priority(native, &error))
        return true;
    frame::w("Cannot set the process priority to", percent, "percent:", error);
    return false;
}

ElevationCalls ElevationCalls::native() {
    // The values are matched by position, so they must follow the order of the members in
    // ElevationCalls.
    return {platform::shell_execute_runas, platform::authorization_execute,
            [](const std::string& program, const std::vector<std::string>& arguments) {
                pkexec_run_as_admin(PkexecCalls::native(), program, arguments);
            }};
}

void cocoasudo(const ElevationCalls& calls, const std::string& executable,
               const std::vector<std::string>& arguments, const std::string& package_name,
               const std::string& prompt_text, const std::string& prompt_icon_path) {
    const std::vector<std::string> argv = process_rules::mac_authorization_arguments(arguments);
    frame::d("cocoasudo bin: " + executable + ", cmd: " + frame::to_text(argv));
    const int status =
        calls.authorization_execute(executable, argv, package_name, prompt_text, prompt_icon_path);
    frame::d("cocoasudo AuthorizationExecuteWithPrivileges return value " + std::to_string(status));
    // Any status but 0 ends in the same error, so a caller cannot tell a dismissed prompt from a
    // failed start; the log line above has the number.
    if (status != 0)
        throw ElevationError("No privileges granted.");
}

void run_as_admin(platform::Os os, const ElevationCalls& calls, const std::string& program,
                  const std::vector<std::string>& arguments) {
    switch (os) {
    case platform::Os::Windows: {
        // Refused arguments throw here, before the system is asked to start anything.
        const std::string parameters =
            process_rules::windows_parameters(arguments, process_rules::is_batch_file(program));
        const platform::ShellStartResult result = calls.shell_execute_runas(program, parameters);
        frame::e("ShellExecute return code:", static_cast<long long>(result.instance_code));
        // The started flag decides; the instance code is only logged.
        if (!result.started)
            throw ElevationError("ShellExecute runas failed with error " + std::to_string(result.error));
        return;
    }
    case platform::Os::MacOS: {
        // The joined text is for the log alone; cocoasudo gets the separate arguments.
        std::string joined;
        for (const std::string& argument : arguments)
            joined += (joined.empty() ? "" : " ") + argument;
        frame::i(joined);
        cocoasudo(calls, program, arguments, "", kElevationPrompt);
        return;
    }
    case platform::Os::Linux:
        // Calling an empty std::function would throw std::bad_function_call, so a missing pkexec
        // call is reported like an unsupported system.
        if (!calls.pkexec)
            throw UnknownOsError();
        calls.pkexec(program, arguments);
        return;
    default:
        throw UnknownOsError();
    }
}

void run_as_admin(const std::string& program, const std::vector<std::string>& arguments) {
    run_as_admin(platform::current_os(), ElevationCalls::native(), program, arguments);
}

} // namespace toolkit
