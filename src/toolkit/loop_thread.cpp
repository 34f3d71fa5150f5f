/*
 * Runs a function repeatedly on its own thread until stop() is called or the function throws. The
 * object and the thread share one State through a shared_ptr, so a detached thread can outlive the
 * object. The mutex guards the three flags, and the one condition variable serves both the pause
 * between rounds and join(). Target, name and interval are set in the constructor and not changed
 * afterwards, so they are read without the lock.
 */
#include "toolkit/loop_thread.h"

#include "frame/errors.h"
#include "frame/log.h"
#include "frame/threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace toolkit {

namespace {
// Atomic, so loops created on different threads get different numbers. Only unnamed loops take
// one, the first being "LoopThread #0".
std::atomic<int> g_loop_counter{0};
}

struct LoopThread::State {
    std::function<void()> target;
    std::string name;
    double interval = 0.0;

    mutable std::mutex mutex;
    std::condition_variable wake; // stop() and the end of the thread
    bool stopped = false;
    bool started = false;
    bool finished = false;
};

LoopThread::LoopThread(std::function<void()> target, std::string name, double interval)
    : m_state(std::make_shared<State>()) {
    m_state->target = std::move(target);
    m_state->name =
        name.empty() ? "LoopThread #" + std::to_string(g_loop_counter.fetch_add(1)) : std::move(name);
    m_state->interval = interval;
}

LoopThread::~LoopThread() {
    stop();
    if (!m_thread.joinable())
        return;
    if (m_daemon)
        m_thread.detach(); // the body holds its own reference to the state
    else
        m_thread.join();
}

void LoopThread::start() {
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->started)
            throw frame::KolvraneError("threads can only be started once");
        m_state->started = true;
    }
    // Has to come after the block above, because describe() locks the same mutex, which is not
    // recursive.
    const std::string description = describe();
    m_thread = frame::start_thread(m_state->name, [state = m_state, description] {
        // A destructor sets the flag, so join() is also released when the target throws.
        struct Finish {
            State& s;
            ~Finish() {
                {
                    std::lock_guard lock(s.mutex);
                    s.finished = true;
                }
                s.wake.notify_all();
            }
        } finish{*state};
        frame::d("Start of loop:", description);
        for (;;) {
            {
                // Tested before each round, so a stop() that comes before start() means that the
                // target never runs.
                std::lock_guard lock(state->mutex);
                if (state->stopped)
                    break;
            }
            if (state->target)
                state->target(); // a failure ends the thread; start_thread logs it
            if (state->interval > 0) {
                std::unique_lock lock(state->mutex);
                // The predicate ends the pause at once if stop() came before the wait began, and
                // ignores spurious wake-ups.
                state->wake.wait_for(lock, std::chrono::duration<double>(state->interval),
                                     [&] { return state->stopped; });
            }
        }
        frame::d("End of loop:", description);
    });
}

void LoopThread::stop() {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopped = true;
    }
    m_state->wake.notify_all();
}

bool LoopThread::join(std::optional<double> timeout) {
    if (!m_thread.joinable())
        return true;
    {
        std::unique_lock lock(m_state->mutex);
        auto done = [&] { return m_state->finished; };
        // A timeout leaves the thread joinable, so join() may be called again; a negative one
        // counts as 0.
        if (!timeout)
            m_state->wake.wait(lock, done);
        else if (!m_state->wake.wait_for(lock, std::chrono::duration<double>(std::max(0.0, *timeout)), done))
            return false;
    }
    // The flag is set shortly before the thread really ends, so this waits for the rest.
    m_thread.join();
    return true;
}

// Tells that a stop was requested, not that the thread has ended; after a failing target it can
// still be false.
bool LoopThread::stopped() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->stopped;
}

bool LoopThread::is_alive() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->started && !m_state->finished;
}

const std::string& LoopThread::name() const {
    return m_state->name;
}

double LoopThread::interval() const {
    return m_state->interval;
}

std::string LoopThread::describe() const {
    std::lock_guard lock(m_state->mutex);
    std::string out = "<LoopThread(" + m_state->name + ", ";
    // A finished loop was also started, so finished is tested first.
    out += m_state->finished ? "stopped" : m_state->started ? "started" : "initial";
    if (m_daemon)
        out += " daemon";
    return out + ")>";
}

} // namespace toolkit
