#include "win_test_support.h"

#include "platform/named_ipc.h"
#include "platform/os.h"
#include "platform/process_starter.h"

#include <shellapi.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace wintest {

namespace fs = std::filesystem;

std::wstring widen(const std::string& text) {
    if (text.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& text) {
    if (text.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

std::string unique_name(const std::string& stem) {
    static std::atomic<unsigned> counter{0};
    return stem + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64()) + "-" +
           std::to_string(counter++);
}

TempFolder::TempFolder() {
    m_path = (fs::temp_directory_path() / unique_name("kolvrane-test")).string();
    while (!m_path.empty() && (m_path.back() == '\\' || m_path.back() == '/'))
        m_path.pop_back();
    fs::create_directories(m_path);
}

TempFolder::~TempFolder() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

Event::Event(const std::string& name)
    : m_name(name), m_handle(CreateEventW(nullptr, TRUE, FALSE, widen(name).c_str())) {}

Event::~Event() {
    if (m_handle)
        CloseHandle(m_handle);
}

void Event::set() {
    SetEvent(m_handle);
}

bool Event::wait(DWORD milliseconds) {
    return WaitForSingleObject(m_handle, milliseconds) == WAIT_OBJECT_0;
}

Child::~Child() {
    if (!process)
        return;
    if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT)
        TerminateProcess(process, 99); // a test that failed half-way leaves nothing behind
    CloseHandle(process);
}

std::optional<DWORD> Child::wait(DWORD milliseconds) {
    if (WaitForSingleObject(process, milliseconds) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return code;
}

std::string self_path() {
    wchar_t buffer[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH * 4);
    return narrow(std::wstring(buffer, n));
}

std::string self_folder() {
    const std::string self = self_path();
    return self.substr(0, self.find_last_of('\\'));
}

std::unique_ptr<Child> start_child(const std::map<std::string, std::string>& environment,
                                   const std::vector<std::string>& arguments, const std::string& program,
                                   DWORD flags) {
    const std::string file = program.empty() ? self_path() : program;
    std::wstring line = L"\"" + widen(file) + L"\"";
    for (const auto& a : arguments)
        line += L" " + widen(a);
    // The current environment with the child's variables in place of any of the same name.
    std::map<std::wstring, std::wstring> variables;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
            const std::wstring entry(p);
            const auto equals = entry.find(L'=', 1);
            if (equals != std::wstring::npos)
                variables[entry.substr(0, equals)] = entry.substr(equals + 1);
        }
        FreeEnvironmentStringsW(block);
    }
    variables.erase(widen(kChildMode));
    for (const auto& [name, value] : environment)
        variables[widen(name)] = widen(value);
    std::wstring block;
    for (const auto& [name, value] : variables)
        block += name + L"=" + value + L'\0';
    block += L'\0';

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    auto child = std::make_unique<Child>();
    if (!CreateProcessW(widen(file).c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT | flags, block.data(), nullptr, &startup, &info))
        return child;
    CloseHandle(info.hThread);
    child->process = info.hProcess;
    child->pid = info.dwProcessId;
    return child;
}

std::string read_file(const std::string& path) {
    std::ifstream in(fs::u8path(path), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream(fs::u8path(path), std::ios::binary) << data;
}

bool file_exists(const std::string& path) {
    return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string encode_arguments(const std::vector<std::string>& arguments) {
    std::string out;
    for (const auto& a : arguments)
        out += std::to_string(a.size()) + ":" + a;
    return out;
}

std::vector<std::string> decode_arguments(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t colon = text.find(':', at);
        if (colon == std::string::npos)
            break;
        const size_t length = std::stoul(text.substr(at, colon - at));
        out.push_back(text.substr(colon + 1, length));
        at = colon + 1 + length;
    }
    return out;
}

bool wait_until(const std::function<bool()>& condition, DWORD milliseconds) {
    const ULONGLONG deadline = GetTickCount64() + milliseconds;
    for (;;) {
        if (condition())
            return true;
        if (GetTickCount64() >= deadline)
            return false;
        Sleep(5);
    }
}

// ---------------------------------------------------------------- child modes

namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

void set_ready() {
    const std::string name = variable(kChildReady);
    if (name.empty())
        return;
    if (HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, widen(name).c_str())) {
        SetEvent(event);
        CloseHandle(event);
    }
}

// Waits until the test lets it go (at most 30 seconds, so that nothing outlives a broken test).
void wait_for_go() {
    const std::string name = variable(kChildGo);
    if (name.empty())
        return;
    if (HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, widen(name).c_str())) {
        WaitForSingleObject(event, 30000);
        CloseHandle(event);
    }
}

DWORD parent_pid() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD parent = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        if (entry.th32ProcessID == GetCurrentProcessId())
            parent = entry.th32ParentProcessID;
    CloseHandle(snapshot);
    return parent;
}

// The command line as the shell's parser and as the C runtime's read it, from argument `first`
// on, and the parent's process id.
int echo(const std::string& out, int first, int argc, char** argv) {
    int count = 0;
    LPWSTR* parts = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> shell, runtime;
    for (int k = first; k < count; ++k)
        shell.push_back(narrow(parts[k]));
    LocalFree(parts);
    for (int k = first; k < argc; ++k)
        runtime.push_back(argv[k]);
    write_file(out + ".tmp", encode_arguments(shell) + "\n" + encode_arguments(runtime) + "\n" +
                                 std::to_string(parent_pid()));
    MoveFileExW(widen(out + ".tmp").c_str(), widen(out).c_str(), MOVEFILE_REPLACE_EXISTING);
    set_ready();
    wait_for_go();
    return 7;
}

// Replaces itself by this program in echo mode with the arguments of the file.
int replace() {
    const std::string out = variable(kChildOut);
    platform::set_exit_actions([out] { write_file(out + ".exit", "exit actions ran"); });
    SetEnvironmentVariableW(widen(kChildMode).c_str(), L"echo");
    const std::string error =
        platform::native_replace_process(self_path(), decode_arguments(read_file(variable(kChildArgs))));
    write_file(out + ".exit", "came back: " + error);
    return 3;
}

int hold_mark() {
    auto mark = platform::open_named_semaphore(variable(kChildName), true, 1, 1);
    if (!mark->get(1.0).value_or(false))
        return 4;
    set_ready();
    wait_for_go();
    return 0; // ends holding the count, as a crash would
}

int terminate() {
    std::atexit([] { write_file(variable(kChildOut), "clean-up ran"); });
    platform::terminate_process(42);
}

int interrupt() {
    platform::on_interrupt_signals([](const char* signal) {
        write_file(variable(kChildOut), signal);
        ExitProcess(5);
    });
    set_ready();
    Sleep(30000);
    return 1;
}

} // namespace

int child_main(const std::string& mode, int argc, char** argv) {
    if (mode == "echo")
        return echo(variable(kChildOut), 1, argc, argv);
    if (mode.rfind(kEchoArgument, 0) == 0) // started without this environment (by the desktop shell)
        return echo(mode.substr(std::strlen(kEchoArgument)), 2, argc, argv);
    if (mode == "replace")
        return replace();
    if (mode == "hold-mark")
        return hold_mark();
    if (mode == "terminate")
        return terminate();
    if (mode == "interrupt")
        return interrupt();
    return 64;
}

} // namespace wintest
