#include "toolkit/ui_thread.h"

#include <QCoreApplication>
#include <QEvent>

#if defined(__SANITIZE_THREAD__)
#define KOLVRANE_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KOLVRANE_THREAD_SANITIZER 1
#endif
#endif

#ifdef KOLVRANE_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace toolkit {

namespace {

// The drain event crosses threads through Qt's event queue, whose lock the thread sanitizer
// cannot see (Qt is not built with it); these tell it about that hand-over.
void handed_over(QEvent* ev) {
#ifdef KOLVRANE_THREAD_SANITIZER
    __tsan_release(ev);
#else
    (void)ev;
#endif
}

void taken_over(QEvent* ev) {
#ifdef KOLVRANE_THREAD_SANITIZER
    __tsan_acquire(ev);
#else
    (void)ev;
#endif
}

QEvent::Type drain_event_type() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}
} // namespace

// Lives on the UI thread and runs the queued tasks when a drain event reaches it. One event
// is posted per batch rather than per task, which keeps the cost per task to a queue push.
class Looper::Receiver : public QObject {
public:
    explicit Receiver(Looper* looper) : m_looper(looper) {}

    bool event(QEvent* ev) override {
        taken_over(ev);
        if (ev->type() != drain_event_type())
            return QObject::event(ev);
        m_looper->drain();
        return true;
    }

private:
    Looper* m_looper;
};

Looper::Looper() {
    QCoreApplication* app = QCoreApplication::instance();
    m_main = app ? app->thread() : QThread::currentThread();
    m_receiver = new Receiver(this);
    if (m_receiver->thread() != m_main)
        m_receiver->moveToThread(m_main);
}

std::uint64_t Looper::enqueue(Task task) {
    const std::uint64_t number = m_counter.fetch_add(1, std::memory_order_relaxed);
    if (on_ui_thread()) {
        run(task);
        return number;
    }
    std::lock_guard lock(m_mutex);
    m_pending.push_back(std::move(task));
    post_locked();
    return number;
}

void Looper::post_locked() {
    if (m_posted)
        return;
    try {
        auto* ev = new QEvent(drain_event_type());
        handed_over(ev);
        QCoreApplication::postEvent(m_receiver, ev);
        m_posted = true;
    } catch (...) {
        // Nothing the caller could do about it; the task stays queued for the next post.
    }
}

void Looper::run(Task& task) noexcept {
    try {
        if (task)
            task();
    } catch (...) {
        log_current_failure("UI task failed");
    }
}

void Looper::drain() {
    {
        std::lock_guard lock(m_mutex);
        for (auto& task : m_pending)
            m_ready.push_back(std::move(task));
        m_pending.clear();
        m_posted = false;
    }
    // A task that runs a nested event loop (a modal dialog) may drain again from inside; both
    // take from the same ready list, so the order stays the order of queueing.
    const auto end = std::chrono::steady_clock::now() + turn_budget();
    while (!m_ready.empty()) {
        Task task = std::move(m_ready.front());
        m_ready.pop_front();
        run(task);
        if (!m_ready.empty() && std::chrono::steady_clock::now() >= end) {
            // The rest runs on the next turn, after whatever else waits (paint, input, timers).
            std::lock_guard lock(m_mutex);
            post_locked();
            return;
        }
    }
}

std::size_t Looper::pending() const {
    std::lock_guard lock(m_mutex);
    return m_pending.size() + (on_ui_thread() ? m_ready.size() : 0);
}

Looper& ui_thread() {
    // Never destroyed: worker threads may still queue while the process ends.
    static Looper* looper = new Looper();
    return *looper;
}

} // namespace toolkit
