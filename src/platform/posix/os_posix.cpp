// Calls shared by Linux and macOS.
#include "platform/os.h"

#include <cstdlib>
#include <execinfo.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::vector<void*> capture_stack(int skip_frames) {
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    if (skip_frames >= n)
        return {};
    return std::vector<void*>(frames + skip_frames, frames + n);
}

std::string describe_stack(const std::vector<void*>& frames) {
    if (frames.empty())
        return {};
    char** names = ::backtrace_symbols(frames.data(), static_cast<int>(frames.size()));
    std::string out;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        out += "  ";
        out += names ? names[k] : "?";
        out += '\n';
    }
    std::free(names);
    return out;
}

void clear_file_creation_mask() {
    ::umask(0);
}

bool current_process_has_admin() {
    return ::geteuid() == 0;
}

void terminate_process(int code) {
    ::_exit(code);
}

} // namespace platform

#include <csignal>
#include <pthread.h>
#include <thread>

namespace platform {

std::tm local_time(std::time_t t) {
    std::tm out{};
    ::localtime_r(&t, &out);
    return out;
}

void on_interrupt_signals(std::function<void(const char*)> handler) {
    // The signals are taken synchronously by one waiting thread, where logging is safe.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, handler = std::move(handler)] {
        int sig = 0;
        while (::sigwait(&set, &sig) == 0) {
            if (sig == SIGINT || sig == SIGQUIT) {
                handler(sig == SIGINT ? "SIGINT" : "SIGQUIT");
                return;
            }
        }
    }).detach();
}

namespace {
volatile sig_atomic_t g_fatal_code = 255;
extern "C" void fatal_signal_exit(int) {
    ::_exit(g_fatal_code);
}
} // namespace

void exit_on_fatal_signals(int code) {
    g_fatal_code = code;
    struct sigaction sa {};
    sa.sa_handler = fatal_signal_exit;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE})
        ::sigaction(sig, &sa, nullptr);
}

} // namespace platform

namespace platform {

void become_root() {
    // Each call fails harmlessly when the right is missing; the commands that follow then fail
    // and are logged by their callers.
    [[maybe_unused]] int rc = ::setgid(0);
    rc = ::setuid(0);
    rc = ::seteuid(0);
}

} // namespace platform
