// Windows adapter for the process seam: Win32 and standard headers only.
#include "platform/process.h"

#include "platform/win/win_text.h"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

namespace platform {

using win::narrow;
using win::widen;

namespace {
// Reads and sets the priority of this process, tells whether it runs under WOW64, and starts
// programs elevated through the shell. A priority step is an index into this table, from 0 (idle)
// to 5 (realtime), so its order is the scale that both priority functions share. Failures come
// back as values, not exceptions.
constexpr DWORD kPriorityClasses[] = {IDLE_PRIORITY_CLASS,   BELOW_NORMAL_PRIORITY_CLASS,
                                      NORMAL_PRIORITY_CLASS, ABOVE_NORMAL_PRIORITY_CLASS,
                                      HIGH_PRIORITY_CLASS,   REALTIME_PRIORITY_CLASS};
constexpr int kPriorityClassCount = static_cast<int>(sizeof kPriorityClasses / sizeof kPriorityClasses[0]);

std::string error_text(DWORD code) {
    char buf[512] = {};
    // No arguments are passed, so inserts such as %1 in a system message must be left as they are.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                             buf, sizeof buf, nullptr);
    // System messages end in a line break, which would split the caller's text.
    while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n'))
        buf[--n] = '\0';
    return n ? std::string(buf, n) : "error " + std::to_string(code);
}
} // namespace

std::optional<int> native_process_priority() {
    const DWORD cls = GetPriorityClass(GetCurrentProcess());
    // A failed query gives 0, which matches no entry, so it ends as no value just like an unlisted
    // class.
    for (int step = 0; step < kPriorityClassCount; ++step)
        if (kPriorityClasses[step] == cls)
            return step;
    return std::nullopt;
}

bool set_native_process_priority(int value, std::string* error) {
    // Clamping keeps the table index valid: -3 becomes 0 and 9 becomes 5.
    if (value < 0)
        value = 0;
    if (value >= kPriorityClassCount)
        value = kPriorityClassCount - 1;
    if (SetPriorityClass(GetCurrentProcess(), kPriorityClasses[value]))
        return true;
    if (error)
        *error = error_text(GetLastError());
    return false;
}

bool is_wow64_process() {
    BOOL wow64 = FALSE;
    // A failed query counts as false.
    return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

ShellStartResult shell_execute_runas(const std::string& file, const std::string& parameters) {
    // info holds bare pointers into these strings, so they must live until ShellExecuteExW
    // returns.
    const std::wstring wide_file = widen(file);
    const std::wstring wide_parameters = widen(parameters);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // SEE_MASK_NOASYNC makes the call finish its work before returning, as this thread may have no
    // message loop or may end soon.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_NO_CONSOLE;
    info.lpVerb = L"runas";
    info.lpFile = wide_file.c_str();
    info.lpParameters = wide_parameters.empty() ? nullptr : wide_parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    // The shell may hand the start to extensions that need COM on this thread (often a worker).
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    ShellStartResult result;
    result.started = ShellExecuteExW(&info) != FALSE;
    result.instance_code = reinterpret_cast<std::intptr_t>(info.hInstApp);
    // Read before CoUninitialize, which could overwrite the last error.
    result.error = result.started ? 0 : GetLastError();
    // S_FALSE (COM already set up here) also needs its matching CoUninitialize; a failed call must
    // not get one.
    if (SUCCEEDED(com))
        CoUninitialize();
    return result;
}

int authorization_execute(const std::string&, const std::vector<std::string>&, const std::string&,
                          const std::string&, const std::string&) {
    return -60008; // errAuthorizationInternal: a macOS facility
}

} // namespace platform
