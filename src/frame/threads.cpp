#include "frame/threads.h"

#include "frame/errors.h"
#include "frame/log.h"
#include "platform/os.h"
#include "platform/process_starter.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace frame {

namespace {
struct Registered {
    std::uint64_t key; ///< a thread of `start_thread`, 0 for one that registered itself
    ThreadEntry entry;
};
std::mutex g_threads_mutex;
std::vector<Registered>& threads() {
    static auto* list = new std::vector<Registered>; // outlives threads still running at exit
    return *list;
}
void forget(std::uint64_t key) {
    std::lock_guard lock(g_threads_mutex);
    std::erase_if(threads(), [key](const Registered& t) { return t.key == key; });
}

struct ExitHandler {
    std::string name;
    std::function<void()> action;
};
struct PhaseList {
    std::vector<ExitHandler> handlers;
    bool done = false;
};
std::mutex g_exit_mutex;
PhaseList& phase_list(ExitPhase phase) {
    // Never destroyed: the lists are read by the atexit hook, after static destructors ran.
    static auto* lists = new PhaseList[2];
    return lists[phase == ExitPhase::Ordinary ? 0 : 1];
}
} // namespace

ThreadRegistration::ThreadRegistration(std::string name) : m_id(platform::current_thread_id()) {
    platform::set_current_thread_name(name);
    std::lock_guard lock(g_threads_mutex);
    threads().push_back({0, {m_id, std::move(name)}});
}

ThreadRegistration::~ThreadRegistration() {
    std::lock_guard lock(g_threads_mutex);
    auto& list = threads();
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Registered& t) { return t.key == 0 && t.entry.id == m_id; });
    if (it != list.end())
        list.erase(it);
}

std::thread start_thread(std::string name, std::function<void()> body) {
    // Registered here, so that it is seen as alive from the start without waiting until the new
    // thread runs: at start-up both cores can be busy, and the caller is the UI thread.
    static std::atomic<std::uint64_t> next_key{1};
    const std::uint64_t key = next_key++;
    {
        std::lock_guard lock(g_threads_mutex);
        threads().push_back({key, {0, name}}); // its id once it runs
    }
    try {
        return std::thread([name = std::move(name), body = std::move(body), key] {
            platform::set_current_thread_name(name);
            {
                std::lock_guard lock(g_threads_mutex);
                for (Registered& t : threads())
                    if (t.key == key)
                        t.entry.id = platform::current_thread_id();
            }
            struct Forget {
                std::uint64_t key;
                ~Forget() { forget(key); }
            } registered{key};
            try {
                body();
            } catch (...) {
                e("Thread", name, "ended with", describe_current_exception());
            }
        });
    } catch (...) {
        forget(key);
        throw;
    }
}

std::vector<ThreadEntry> live_threads() {
    std::lock_guard lock(g_threads_mutex);
    std::vector<ThreadEntry> out;
    out.reserve(threads().size());
    for (const Registered& t : threads())
        out.push_back(t.entry);
    return out;
}

void register_exit_handler(std::string name, std::function<void()> action, ExitPhase phase) {
    static std::once_flag hooked;
    std::call_once(hooked, [] {
        std::atexit([] { run_exit_handlers(); });
        // A replacement without exec ends the process itself.
        platform::set_exit_actions([] { run_exit_handlers(); });
    });
    std::lock_guard lock(g_exit_mutex);
    phase_list(phase).handlers.push_back({std::move(name), std::move(action)});
}

void run_exit_handlers(ExitPhase phase) {
    std::vector<ExitHandler> todo;
    {
        std::lock_guard lock(g_exit_mutex);
        auto& list = phase_list(phase);
        if (list.done)
            return;
        list.done = true;
        todo.swap(list.handlers);
    }
    for (auto it = todo.rbegin(); it != todo.rend(); ++it) {
        try {
            it->action();
        } catch (...) {
            e("Exit handler", it->name, "failed:", describe_current_exception());
        }
    }
}

void run_exit_handlers() {
    run_exit_handlers(ExitPhase::Ordinary);
    run_exit_handlers(ExitPhase::Last);
}

} // namespace frame
