// Windows adapter for the process table: a Tool Help snapshot for ids and parents, the command
// line through NtQueryInformationProcess (ProcessCommandLineInformation, Windows 8.1 and later).
// Win32 and standard headers only.
#include "platform/process_table.h"

#include "platform/win/win_text.h"

#include <windows.h>

#include <shellapi.h>
#include <tlhelp32.h>

namespace platform {

namespace {

// Lists the running processes with their ids, parents and arguments, and waits for a given process
// to end. A listing walks one snapshot; for each entry the raw command line is queried from the
// live process and then split into arguments. A process whose command line cannot be read stays in
// the list without arguments. The table object and the looked-up system function are shared by all
// callers, and neither holds state about a process.
struct UnicodeText {
    // Counts bytes, not characters: a length of 10 means 5 wchar_t, hence the division in
    // command_line_text.
    USHORT length;
    USHORT maximum_length;
    PWSTR buffer;
};

using QueryInformationProcess = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
constexpr ULONG kProcessCommandLineInformation = 60;

QueryInformationProcess query_function() {
    // The lookup runs once, on first use. A null result is kept too, and then no process gets a
    // command line.
    static QueryInformationProcess fn = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll ? reinterpret_cast<QueryInformationProcess>(
                           reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationProcess")))
                     : nullptr;
    }();
    return fn;
}

std::optional<std::wstring> command_line_text(DWORD pid) {
    QueryInformationProcess query = query_function();
    if (!query)
        return std::nullopt;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return std::nullopt;
    std::optional<std::wstring> out;
    ULONG needed = 0;
    // Asks only for the size, so the status is ignored. If the call sets no size, needed stays 0
    // and the read is skipped.
    query(process, kProcessCommandLineInformation, nullptr, 0, &needed);
    if (needed >= sizeof(UnicodeText)) {
        std::vector<unsigned char> buffer(needed);
        if (query(process, kProcessCommandLineInformation, buffer.data(), needed, &needed) >= 0) {
            // The text lies inside buffer itself, so it is copied out before buffer goes away.
            const auto* text = reinterpret_cast<const UnicodeText*>(buffer.data());
            if (text->buffer)
                out = std::wstring(text->buffer, text->length / sizeof(wchar_t));
        }
    }
    CloseHandle(process);
    return out;
}

std::optional<std::vector<std::string>> arguments_of(DWORD pid) {
    const auto text = command_line_text(pid);
    // CommandLineToArgvW answers an empty string with the path of the calling program, which would
    // be credited to the wrong process.
    if (!text || text->empty())
        return std::nullopt;
    int count = 0;
    LPWSTR* parts = CommandLineToArgvW(text->c_str(), &count);
    if (!parts)
        return std::nullopt;
    std::vector<std::string> out;
    for (int k = 0; k < count; ++k)
        out.push_back(win::narrow(std::wstring(parts[k])));
    // The array and its strings are one block, so one LocalFree is enough once the strings are
    // copied.
    LocalFree(parts);
    return out;
}

class WindowsProcessTable : public ProcessTable {
public:
    std::vector<ProcessInfo> processes() override {
        std::vector<ProcessInfo> out;
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snapshot == INVALID_HANDLE_VALUE)
            return out;
        PROCESSENTRY32W entry{};
        // Process32FirstW fails unless the size is set beforehand.
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
            ProcessInfo info;
            info.pid = entry.th32ProcessID;
            info.parent_pid = entry.th32ParentProcessID;
            info.arguments = arguments_of(entry.th32ProcessID);
            out.push_back(std::move(info));
        }
        CloseHandle(snapshot);
        return out;
    }

    std::optional<int> wait_for_exit(std::int64_t pid, double timeout) override {
        HANDLE process =
            OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
        if (!process)
            return std::nullopt;
        const double ms = timeout * 1000.0;
        // Keeps the cast in range and never waits forever: 2.5 s gives 2500, a negative timeout
        // polls once, and 5,000,000 s becomes INFINITE - 1.
        const DWORD limit = ms >= 4.0e9 ? INFINITE - 1 : static_cast<DWORD>(ms < 0 ? 0 : ms);
        std::optional<int> out;
        if (WaitForSingleObject(process, limit) == WAIT_OBJECT_0) {
            DWORD code = 0;
            // Codes above INT_MAX turn negative: 0xC0000005 comes back as -1073741819.
            if (GetExitCodeProcess(process, &code) && code != STILL_ACTIVE)
                out = static_cast<int>(code);
        }
        CloseHandle(process);
        return out;
    }
};

} // namespace

ProcessTable& system_process_table() {
    static WindowsProcessTable table;
    return table;
}

} // namespace platform
