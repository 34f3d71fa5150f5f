#include "platform/power.h"

#include "platform/diagnostics.h"
#include "platform/os.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform {

PowerEvent windows_power_event(unsigned message, std::uintptr_t wparam) {
    if (message != kWmPowerBroadcast)
        return PowerEvent::None;
    if (wparam == kPbtApmSuspend || wparam == kPbtApmStandby)
        return PowerEvent::Sleep;
    if (wparam == kPbtApmResumeAutomatic)
        return PowerEvent::Wakeup;
    return PowerEvent::None;
}

MacPowerDecision mac_power_decision(unsigned message_type) {
    switch (message_type & 0xFFFu) {
    case kMacCanSystemSleep:
        return {PowerAnswer::Refuse, PowerEvent::None};
    case kMacSystemWillSleep:
        return {PowerAnswer::Allow, PowerEvent::Sleep};
    case kMacSystemHasPoweredOn:
        return {PowerAnswer::None, PowerEvent::Wakeup};
    default:
        return {PowerAnswer::None, PowerEvent::None};
    }
}

// Everything the monitor thread touches lives here, so that a thread left to end on its own never
// reaches a monitor that is gone.
struct ThreadedPowerMonitor::State {
    std::mutex mutex;
    std::condition_variable ended_cv;
    std::unique_ptr<PowerLoop> loop;
    std::function<void(PowerEvent)> callback;
    bool opened = false;   // `quit` may reach the loop
    bool stopping = false; // no more events, no more running
    bool ended = false;
    std::thread::id thread_id;

    void deliver(PowerEvent event) {
        {
            std::lock_guard lock(mutex);
            if (stopping)
                return;
        }
        if (callback)
            callback(event);
    }

    void run() {
        set_current_thread_name("PWR_MONITOR");
        bool go = false;
        {
            std::lock_guard lock(mutex);
            go = !stopping;
        }
        if (go && loop->open([this](PowerEvent event) { deliver(event); })) {
            {
                std::lock_guard lock(mutex);
                opened = true;
                go = !stopping;
            }
            if (go)
                loop->run();
            {
                std::lock_guard lock(mutex);
                opened = false; // no `quit` into a loop that is being closed
            }
            loop->close();
        }
        std::lock_guard lock(mutex);
        ended = true;
        ended_cv.notify_all();
    }
};

ThreadedPowerMonitor::ThreadedPowerMonitor(std::unique_ptr<PowerLoop> loop,
                                           std::chrono::milliseconds join_limit)
    : m_state(std::make_shared<State>()), m_join_limit(join_limit) {
    m_state->loop = std::move(loop);
}

ThreadedPowerMonitor::~ThreadedPowerMonitor() {
    stop();
}

void ThreadedPowerMonitor::start(std::function<void(PowerEvent)> callback) {
    std::lock_guard lock(m_state->mutex);
    if (m_state->thread_id != std::thread::id() || m_state->stopping)
        return; // one thread per monitor
    m_state->callback = std::move(callback);
    std::thread thread([state = m_state] { state->run(); });
    m_state->thread_id = thread.get_id();
    thread.detach(); // waited for through `ended`, with a limit
}

void ThreadedPowerMonitor::stop() {
    std::unique_lock lock(m_state->mutex);
    if (m_state->thread_id == std::thread::id())
        return; // never started
    if (!m_state->stopping) {
        m_state->stopping = true;
        if (m_state->opened && !m_state->ended)
            m_state->loop->quit();
    }
    if (std::this_thread::get_id() == m_state->thread_id)
        return; // called by a callback: the thread ends when the callback returns
    if (!m_state->ended_cv.wait_for(lock, m_join_limit, [this] { return m_state->ended; }))
        report(3, "The power monitor thread did not end; it is left to end on its own");
}

} // namespace platform
