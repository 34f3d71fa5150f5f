#pragma once
// The future of one queued request: completed once by the worker that ran it, with a value or
// an error. Completion callbacks run on that worker, or at once on the attaching thread when
// the future is already complete.
#include "toolkit/failure.h"
#include "vorn/vorn_errors.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn {

template <class T> class Future {
public:
    using Callback = std::function<void(const Future<T>&)>;

    Future() = default;

    bool valid() const { return m_state != nullptr; }
    bool done() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->done;
    }

    /// Waits up to `seconds` (no limit when none); true when the future is complete.
    bool wait(std::optional<double> seconds = std::nullopt) const {
        std::unique_lock lock(m_state->mutex);
        auto complete = [this] { return m_state->done; };
        if (!seconds) {
            m_state->changed.wait(lock, complete);
            return true;
        }
        return m_state->changed.wait_for(lock, std::chrono::duration<double>(*seconds), complete);
    }

    /// The value, or the error that ended the request (rethrown). With `seconds`, VornTimeout
    /// when the request is not complete by then.
    T get(std::optional<double> seconds = std::nullopt) const {
        if (!wait(seconds))
            throw VornTimeout("No answer from the online service within " +
                              std::to_string(static_cast<long long>(*seconds * 1000)) + " ms");
        std::lock_guard lock(m_state->mutex);
        if (m_state->error)
            std::rethrow_exception(m_state->error);
        return *m_state->value;
    }

    /// The error of a complete future; null on success or while it runs.
    std::exception_ptr exception() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->error;
    }

    /// A callback that fails is logged; it never reaches the worker's other work.
    void add_done_callback(Callback callback) const {
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->done) {
                m_state->callbacks.push_back(std::move(callback));
                return;
            }
        }
        run(callback);
    }

private:
    template <class> friend class Promise;

    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
        std::optional<T> value;
        std::exception_ptr error;
        std::vector<Callback> callbacks;
    };

    explicit Future(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    void run(const Callback& callback) const {
        try {
            callback(*this);
        } catch (...) {
            toolkit::log_current_failure("Request completion callback failed");
        }
    }

    std::shared_ptr<State> m_state;
};

/// The completing side of a Future; the first completion counts.
template <class T> class Promise {
public:
    Promise() : m_state(std::make_shared<typename Future<T>::State>()) {}

    Future<T> future() const { return Future<T>(m_state); }

    void set_value(T value) {
        complete([&](auto& s) { s.value = std::move(value); });
    }
    void set_exception(std::exception_ptr error) {
        complete([&](auto& s) { s.error = std::move(error); });
    }

private:
    template <class F> void complete(F&& fill) {
        std::vector<typename Future<T>::Callback> callbacks;
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->done)
                return;
            fill(*m_state);
            m_state->done = true;
            callbacks.swap(m_state->callbacks);
        }
        m_state->changed.notify_all();
        Future<T> self(m_state);
        for (const auto& callback : callbacks)
            self.run(callback);
    }

    std::shared_ptr<typename Future<T>::State> m_state;
};

} // namespace vorn
