/*
 * Runs one background thread that repeats a device rescan until told to stop. start and stop share
 * m_running and m_thread under m_mutex; run pauses on m_wake between rounds, so stop cuts the
 * pause short instead of sitting out the interval. A rescan already under way is still waited for.
 */
#include "control/hardware_changes_scanner.h"

#include "control/system_seams.h"
#include "frame/log.h"
#include "frame/threads.h"

#include <chrono>

namespace control {

HardwareChangesScanner::~HardwareChangesScanner() {
    stop();
}

bool HardwareChangesScanner::running() const {
    std::lock_guard lock(m_mutex);
    return m_running;
}

void HardwareChangesScanner::start(double interval_secs) {
    if (seams()->os != platform::Os::Windows)
        return;
    std::lock_guard lock(m_mutex);
    if (m_running)
        return;
    if (m_thread.joinable()) // a thread that ended on its own after an earlier stop
        m_thread.join();
    m_running = true;
    m_thread = frame::start_thread("HardwareChangesScanner", [this, interval_secs] { run(interval_secs); });
}

// The thread is moved out and joined without the lock, because run takes m_mutex again after each
// rescan and could otherwise never finish. Called from the scanning thread itself, it detaches, as
// a thread cannot join itself.
void HardwareChangesScanner::stop() {
    std::thread finished;
    {
        std::lock_guard lock(m_mutex);
        m_running = false;
        finished = std::move(m_thread);
    }
    m_wake.notify_all();
    if (finished.joinable() && finished.get_id() != std::this_thread::get_id())
        finished.join();
    else if (finished.joinable())
        finished.detach();
}

void HardwareChangesScanner::run(double interval_secs) {
    frame::i("Start scanning for hardware changes...");
    const auto runner = seams();
    std::unique_lock lock(m_mutex);
    while (m_running) {
        lock.unlock();
        frame::i("invoking 'pnputil /scan-devices'");
        try {
            runner->runner->run("pnputil.exe", {"/scan-devices"});
        } catch (...) {
            // A failed rescan changes nothing; the next round tries again.
        }
        lock.lock();
        m_wake.wait_for(lock, std::chrono::duration<double>(interval_secs), [this] { return !m_running; });
    }
    lock.unlock();
    frame::i("...Stop scanning for hardware changes.");
}

} // namespace control
