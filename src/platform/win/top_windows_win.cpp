// Windows adapter: Win32 and standard headers only.
#include "platform/top_windows.h"

#include "platform/win/win_text.h"

#include <windows.h>

namespace platform {

using win::narrow;
using win::widen;

namespace {

// Cuts the folder and the last extension from the process's path: "C:\Tools\my.tool.exe" gives
// "my.tool". The result is empty when the process cannot be opened or its path cannot be read.
std::string executable_base_name(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return {};
    wchar_t path[MAX_PATH];
    DWORD size = MAX_PATH;
    std::string name;
    if (QueryFullProcessImageNameW(process, 0, path, &size)) {
        std::wstring full(path, size);
        auto slash = full.find_last_of(L"\\/");
        std::wstring base = slash == std::wstring::npos ? full : full.substr(slash + 1);
        auto dot = base.find_last_of(L'.');
        if (dot != std::wstring::npos)
            base.resize(dot);
        name = narrow(base.c_str(), static_cast<int>(base.size()));
    }
    CloseHandle(process);
    return name;
}

// Runs once per window; param is the vector from list_top_level_windows. Hidden and untitled
// windows are kept, and titles are cut at 511 characters. Returning TRUE keeps the enumeration
// going.
BOOL CALLBACK collect(HWND hwnd, LPARAM param) {
    auto* out = reinterpret_cast<std::vector<TopWindow>*>(param);
    wchar_t title[512];
    int len = GetWindowTextW(hwnd, title, 512);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    out->push_back(
        {reinterpret_cast<std::uintptr_t>(hwnd), narrow(title, len), executable_base_name(pid), pid});
    return TRUE;
}

} // namespace

std::vector<TopWindow> list_top_level_windows() {
    std::vector<TopWindow> out;
    EnumWindows(collect, reinterpret_cast<LPARAM>(&out));
    return out;
}

// Shows the window first, since it may be hidden. Windows can refuse the focus change, which gives
// false even though the window is now shown.
bool show_and_focus_window(std::uintptr_t handle) {
    HWND hwnd = reinterpret_cast<HWND>(handle);
    ShowWindow(hwnd, SW_SHOW);
    return SetForegroundWindow(hwnd) != FALSE;
}

} // namespace platform
