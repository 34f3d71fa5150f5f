#include "frame/threads.h"

#include "frame/errors.h"
#include "frame/log.h"
#include "platform/os.h"
#include "platform/process_starter.h"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>

namespace frame {

namespace {
std::mutex g_threads_mutex;
std::vector<ThreadEntry>& threads() {
    static auto* list = new std::vector<ThreadEntry>; // outlives threads still running at exit
    return *list;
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
    threads().push_back({m_id, std::move(name)});
}

ThreadRegistration::~ThreadRegistration() {
    std::lock_guard lock(g_threads_mutex);
    auto& list = threads();
    auto it = std::find_if(list.begin(), list.end(), [&](const ThreadEntry& t) { return t.id == m_id; });
    if (it != list.end())
        list.erase(it);
}

std::thread start_thread(std::string name, std::function<void()> body) {
    // Returns only once the thread is registered, so that it is seen as alive from the start.
    auto registered = std::make_shared<std::promise<void>>();
    auto ready = registered->get_future();
    std::thread thread([name = std::move(name), body = std::move(body), registered] {
        ThreadRegistration registration(name);
        registered->set_value();
        try {
            body();
        } catch (...) {
            e("Thread", name, "ended with", describe_current_exception());
        }
    });
    ready.wait();
    return thread;
}

std::vector<ThreadEntry> live_threads() {
    std::lock_guard lock(g_threads_mutex);
    return threads();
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
