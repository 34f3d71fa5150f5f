#include "toolkit/critical_work.h"

#include "frame/log.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace toolkit {

namespace {

struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> running;
    bool closed = false;
};

Registry& registry() {
    // Never destroyed: exit paths wait on it after static destruction may have begun.
    static auto* r = new Registry;
    return *r;
}

} // namespace

CriticalWork::CriticalWork(std::string what) : m_what(std::move(what)) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.closed) {
        frame::w("Not started, the Launcher is ending:", m_what);
        return;
    }
    m_admitted = true;
    r.running.push_back(m_what);
}

CriticalWork::~CriticalWork() {
    if (!m_admitted)
        return;
    auto& r = registry();
    {
        std::lock_guard lock(r.mutex);
        const auto it = std::find(r.running.begin(), r.running.end(), m_what);
        if (it != r.running.end())
            r.running.erase(it);
    }
    r.changed.notify_all();
}

std::vector<std::string> critical_work() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.running;
}

void close_critical_work() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.closed = true;
}

void reopen_critical_work() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.closed = false;
}

bool critical_work_running() {
    return !critical_work().empty();
}

bool wait_for_critical_work(double timeout) {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    if (r.running.empty())
        return true;
    frame::w("Waiting for", r.running.front(), "to finish before the Launcher ends or restarts");
    const auto none = [&r] { return r.running.empty(); };
    return r.changed.wait_for(lock, std::chrono::duration<double>(timeout), none);
}

} // namespace toolkit
