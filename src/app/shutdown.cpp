#include "app/shutdown.h"

#include "frame/log.h"
#include "frame/threads.h"
#include "platform/os.h"
#include "toolkit/critical_work.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace app {

namespace {
std::atomic<bool> g_handlers_done{false};

void watchdog() {
    const auto slice = std::chrono::duration<double>(exit_timeout.load() / 15);
    for (int k = 0; k < 15; ++k) {
        if (g_handlers_done && frame::live_threads().size() <= 1) // only the watchdog itself
            return;
        std::this_thread::sleep_for(slice);
    }
    for (const auto& t : frame::live_threads())
        frame::e("Thread ID: " + std::to_string(t.id) + " NAME: " + t.name);
    frame::e("FORCEFUL EXIT");
    frame::run_exit_handlers(frame::ExitPhase::Last);
    std::fflush(nullptr);
    platform::terminate_process(0);
}
} // namespace

void force_quit() {
    // A firmware write cut off leaves a device that no longer starts: it ends first, and no
    // new one begins.
    toolkit::close_critical_work();
    if (!toolkit::wait_for_critical_work(toolkit::kCriticalWorkLimitSeconds))
        frame::e("The firmware write did not end: the Launcher ends anyway");
    std::thread guard = frame::start_thread("atexit_wait", watchdog);
    frame::run_exit_handlers(frame::ExitPhase::Ordinary);
    g_handlers_done = true;
    guard.join();
    frame::run_exit_handlers(frame::ExitPhase::Last);
    std::fflush(nullptr);
    // Static destructors are skipped on purpose: daemon threads may still be using those
    // objects, and every handler that saves state has run.
    platform::terminate_process(0);
}

} // namespace app
