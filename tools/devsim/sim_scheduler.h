#pragma once
// One thread that runs small tasks at their due time, in due order and, for equal times, in
// the order they were given: delayed answers, restarts, cyclic reports.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace devsim {

class SimScheduler {
public:
    explicit SimScheduler(std::string name);
    /// Drops what is still due and waits for the thread.
    ~SimScheduler();
    SimScheduler(const SimScheduler&) = delete;
    SimScheduler& operator=(const SimScheduler&) = delete;

    void schedule(double delay_seconds, std::function<void()> task);
    void schedule_at(std::chrono::steady_clock::time_point due, std::function<void()> task);
    /// Ends the thread; tasks not yet due are dropped.
    void stop();
    /// Whether the caller runs on the scheduler's thread.
    bool inside() const { return std::this_thread::get_id() == m_thread.get_id(); }

private:
    using Clock = std::chrono::steady_clock;
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::multimap<Clock::time_point, std::function<void()>> m_tasks;
    bool m_running = true;
    std::thread m_thread;
};

} // namespace devsim
