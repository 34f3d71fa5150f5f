/*
 * Callers put tasks into a map ordered by due time, under one mutex, and wake the worker thread.
 * The worker sleeps until the earliest entry is due, moves it out and runs it with the mutex
 * released. Stopping clears the running flag and the map under that mutex, then wakes and joins
 * the worker.
 */
#include "sim_scheduler.h"

#include "frame/errors.h"
#include "frame/log.h"
#include "frame/threads.h"

namespace devsim {

SimScheduler::SimScheduler(std::string name) {
    m_thread = frame::start_thread(std::move(name), [this] { run(); });
}

SimScheduler::~SimScheduler() {
    stop();
}

void SimScheduler::schedule(double delay_seconds, std::function<void()> task) {
    schedule_at(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(std::max(0.0, delay_seconds))),
                std::move(task));
}

void SimScheduler::schedule_at(Clock::time_point due, std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_running)
            return;
        m_tasks.emplace(due, std::move(task));
    }
    m_wake.notify_one();
}

void SimScheduler::stop() {
    {
        std::lock_guard lock(m_mutex);
        m_running = false;
        m_tasks.clear();
    }
    m_wake.notify_one();
    // A task may itself call stop(); a thread cannot join itself, so the join is then skipped.
    if (m_thread.joinable() && !inside())
        m_thread.join();
}

void SimScheduler::run() {
    std::unique_lock lock(m_mutex);
    while (m_running) {
        if (m_tasks.empty()) {
            m_wake.wait(lock);
            continue;
        }
        auto first = m_tasks.begin();
        if (first->first > Clock::now()) {
            // A copy: stop() may erase the node while this waits, and the wait reads its deadline
            // again when it wakes.
            const Clock::time_point due = first->first;
            m_wake.wait_until(lock, due);
            continue;
        }
        auto task = std::move(first->second);
        m_tasks.erase(first);
        // Unlocked, so that a task can call schedule() or stop() without deadlocking on the
        // non-recursive mutex.
        lock.unlock();
        try {
            task();
        } catch (...) {
            frame::e("devsim task failed:", frame::describe_current_exception());
        }
        lock.lock();
    }
}

} // namespace devsim
