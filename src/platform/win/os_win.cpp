// Windows adapter: Win32 and standard headers only.
#include "platform/os.h"

#include "platform/win/win_text.h"

#include <shlobj.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace platform {

using win::narrow;
using win::widen;

std::string executable_path() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0)
            return {};
        if (n < buf.size())
            return narrow(buf.data(), static_cast<int>(n));
        buf.resize(buf.size() * 2);
    }
}

std::vector<void*> capture_stack(int skip_frames) {
    void* frames[62];
    const USHORT n = CaptureStackBackTrace(static_cast<DWORD>(skip_frames), 62, frames, nullptr);
    return std::vector<void*>(frames, frames + n);
}

std::string describe_stack(const std::vector<void*>& frames) {
    std::string out;
    char line[64];
    for (void* frame : frames) {
        std::snprintf(line, sizeof line, "  at %p\n", frame);
        out += line;
    }
    return out;
}

void set_current_thread_name(const std::string& name) {
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    // Looked up at run time: older systems lack the call.
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (!kernel)
        return;
    auto fn = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
    if (fn)
        fn(GetCurrentThread(), widen(name).c_str());
}

std::uint64_t current_thread_id() {
    return GetCurrentThreadId();
}

void clear_file_creation_mask() {}

bool current_process_has_admin() {
    return IsUserAnAdmin() != FALSE;
}

void terminate_process(int code) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    for (;;) {
    }
}

} // namespace platform

#include <functional>
#include <mutex>

namespace platform {

std::tm local_time(std::time_t t) {
    std::tm out{};
    localtime_s(&out, &t);
    return out;
}

namespace {
std::function<void(const char*)>& interrupt_handler() {
    static std::function<void(const char*)> fn;
    return fn;
}

BOOL WINAPI console_ctrl(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT)
        return FALSE;
    // Windows calls this on a thread of its own, so the handler may log.
    if (interrupt_handler())
        interrupt_handler()(type == CTRL_C_EVENT ? "CTRL_C_EVENT" : "CTRL_BREAK_EVENT");
    return TRUE;
}
} // namespace

void on_interrupt_signals(std::function<void(const char*)> handler) {
    interrupt_handler() = std::move(handler);
    SetConsoleCtrlHandler(console_ctrl, TRUE);
}

// Windows reports crashes through its own error reporting; there are no such signals to catch.
void exit_on_fatal_signals(int) {}

} // namespace platform

namespace platform {

void become_root() {}

} // namespace platform
