#pragma once
// The UI-thread looper: runs a call on the Qt UI thread whatever thread asks for it. Every
// widget belongs to the UI thread; worker threads reach it only through here.
//
// The idiom for a method that worker threads may call and that touches widgets: on the UI
// thread it goes on at once; on any other thread it re-posts itself and returns.
//
//     void DeviceRow::set_state(const std::string& text) {
//         if (toolkit::ui_thread().reroute(this, [this, text] { set_state(text); }))
//             return;
//         m_label->setText(QString::fromStdString(text)); // on the UI thread from here on
//     }
//
// When `this` is a QObject the re-posted call is dropped if the object is gone by the time it
// would run. For a plain function that may be called from anywhere, `toolkit::inside(f)` gives a
// wrapper with the same behaviour that returns f's result on the UI thread.
#include "toolkit/failure.h"

#include <QObject>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace toolkit {

class Looper {
public:
    using Task = std::function<void()>;

    Looper(const Looper&) = delete;
    Looper& operator=(const Looper&) = delete;

    /// True when the caller runs on the UI thread.
    bool on_ui_thread() const { return QThread::currentThread() == m_main; }

    /// Queues `func(args...)` (arguments copied) to run on the UI thread after every task queued
    /// before it; on the UI thread itself it runs at once. A failure of the task is logged at
    /// level E and never reaches the caller. Returns the task's number.
    template <class F, class... A> std::uint64_t enqueue_task(F&& func, A&&... args) {
        if constexpr (sizeof...(A) == 0 && std::is_convertible_v<F&&, Task>)
            return enqueue(Task(std::forward<F>(func)));
        else
            return enqueue(Task([f = std::forward<F>(func), ... a = std::forward<A>(args)]() mutable {
                std::invoke(std::move(f), std::move(a)...);
            }));
    }

    /// Wraps `f` so that it always runs on the UI thread. On the UI thread the wrapper calls `f`
    /// and returns its result (std::optional of it; empty when `f` failed, the failure logged).
    /// On any other thread it queues the call and returns empty at once.
    template <class F> auto inside(F f) {
        return [this, f = std::move(f)](auto&&... args) mutable {
            using R = std::invoke_result_t<F&, decltype(args)...>;
            using Out = std::conditional_t<std::is_void_v<R>, void, std::optional<std::decay_t<R>>>;
            if (!on_ui_thread()) {
                enqueue_task(f, std::forward<decltype(args)>(args)...);
                return Out();
            }
            try {
                if constexpr (std::is_void_v<R>)
                    std::invoke(f, std::forward<decltype(args)>(args)...);
                else
                    return Out(std::invoke(f, std::forward<decltype(args)>(args)...));
            } catch (...) {
                log_current_failure("UI-thread call failed");
            }
            return Out();
        };
    }

    /// The UI-thread method idiom (see the top of this file): false on the UI thread, where the
    /// caller goes on; elsewhere queues `task` and returns true. A QObject `context` that is
    /// destroyed before the task runs cancels the task.
    template <class C, class F> bool reroute(C* context, F&& task) {
        if (on_ui_thread())
            return false;
        if constexpr (std::is_base_of_v<QObject, std::remove_cv_t<C>>) {
            QPointer<QObject> guard(const_cast<QObject*>(static_cast<const QObject*>(context)));
            enqueue(Task([guard, t = std::forward<F>(task)]() mutable {
                if (guard)
                    t();
            }));
        } else {
            enqueue(Task(std::forward<F>(task)));
        }
        return true;
    }

    /// Tasks queued by other threads that have not run yet.
    std::size_t pending() const;

    /// How long one turn of the event loop may spend on queued tasks before the rest wait for
    /// the next turn, so that a burst of work never holds up painting and input for long.
    /// Zero runs one task per turn. The order of tasks is kept either way.
    void set_turn_budget(std::chrono::microseconds budget) { m_budget_us = budget.count(); }
    std::chrono::microseconds turn_budget() const { return std::chrono::microseconds(m_budget_us.load()); }

private:
    friend Looper& ui_thread();
    class Receiver;

    Looper();
    std::uint64_t enqueue(Task task);
    void run(Task& task) noexcept;
    void drain();
    /// Posts a drain event unless one is on its way; m_mutex held.
    void post_locked();

    QThread* m_main = nullptr;
    Receiver* m_receiver = nullptr;
    std::atomic<std::uint64_t> m_counter{0};
    mutable std::mutex m_mutex;
    std::deque<Task> m_pending; // filled by any thread, guarded by m_mutex
    bool m_posted = false;      // a drain event is on its way; guarded by m_mutex
    std::deque<Task> m_ready;   // taken out for running; touched on the UI thread only
    std::atomic<std::int64_t> m_budget_us{8000};
};

/// The process-wide looper. Its UI thread is the Qt application's thread, or, when no
/// application exists yet, the thread that first calls this (start-up calls it on the main
/// thread). Tasks queued before the event loop runs run as soon as it does.
Looper& ui_thread();

/// `ui_thread().inside(f)`.
template <class F> auto inside(F f) {
    return ui_thread().inside(std::move(f));
}

} // namespace toolkit
