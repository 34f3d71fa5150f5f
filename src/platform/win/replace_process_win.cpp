// Replacing the running process on Windows: start the program, then end this process after its
// exit handlers ran (there is no exec). Each argument is quoted as the Windows command-line
// parser reads it back. Win32 and standard headers only.
#include "platform/process_starter.h"

#include "platform/os.h"
#include "platform/win/win_text.h"

#include <windows.h>

namespace platform {

namespace {

std::wstring quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return argument;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

} // namespace

std::string native_replace_process(const std::string& program, const std::vector<std::string>& arguments) {
    std::wstring line = quoted(win::widen(program));
    for (const auto& a : arguments)
        line += L" " + quoted(win::widen(a));
    const std::wstring application = win::widen(program);
    auto start = [&]() -> std::string {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &startup, &info))
            return "starting " + program + " failed: error " + std::to_string(GetLastError());
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        return {};
    };
    return start_then_end(start, [](int code) { terminate_process(code); });
}

} // namespace platform
