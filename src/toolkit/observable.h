#pragma once
// Observable and Observer: the change-notification pair. The template arguments are the types
// that a notification carries (a remote device passes each report as one JSON value).
//
//     class Device : public toolkit::Observable<const Json&> { ... set_changed(); notify_observers(report);
//     }; class Row : public toolkit::Observer<const Json&> {
//         void _observer_update(toolkit::Observable<const Json&>& from, const Json& report) override;
//     };
//
// Observers are held by plain pointer: an observer removes itself before it goes away.
#include "toolkit/failure.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace toolkit {

template <class... Args> class Observable;

template <class... Args> class Observer {
public:
    virtual ~Observer() = default;
    /// Called when an observable that this watches notifies; does nothing unless overridden.
    virtual void _observer_update(Observable<Args...>& observable, Args... args) {}
};

template <class... Args> class Observable {
public:
    using ObserverType = Observer<Args...>;

    Observable() = default;
    virtual ~Observable() = default;
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    virtual void add_observer(ObserverType* o) {
        std::lock_guard lock(m_mutex);
        if (std::find(m_observers.begin(), m_observers.end(), o) == m_observers.end())
            m_observers.push_back(o);
    }
    /// True when `o` was there.
    virtual bool delete_observer(ObserverType* o) {
        std::lock_guard lock(m_mutex);
        auto it = std::find(m_observers.begin(), m_observers.end(), o);
        if (it == m_observers.end())
            return false;
        m_observers.erase(it);
        return true;
    }
    virtual void delete_observers() {
        std::lock_guard lock(m_mutex);
        m_observers.clear();
    }
    std::size_t count_observers() const {
        std::lock_guard lock(m_mutex);
        return m_observers.size();
    }

    void set_changed() {
        std::lock_guard lock(m_mutex);
        m_changed = true;
    }
    void clear_changed() {
        std::lock_guard lock(m_mutex);
        m_changed = false;
    }
    bool has_changed() const {
        std::lock_guard lock(m_mutex);
        return m_changed;
    }

    /// When changed: clears the mark and calls every observer, outside the lock (so an observer
    /// may add or remove observers meanwhile). A failing observer is logged; the others still run.
    virtual void notify_observers(Args... args) {
        for (ObserverType* o : take_changed())
            deliver(o, args...);
    }

protected:
    /// The observers to notify now, or none when nothing changed; clears the mark.
    std::vector<ObserverType*> take_changed() {
        std::lock_guard lock(m_mutex);
        if (!m_changed)
            return {};
        m_changed = false;
        return m_observers;
    }
    void deliver(ObserverType* o, Args&... args) {
        try {
            o->_observer_update(*this, args...);
        } catch (...) {
            log_current_failure("Observer failed");
        }
    }

    mutable std::mutex m_mutex;

private:
    bool m_changed = false;
    std::vector<ObserverType*> m_observers;
};

/// An Observable that keeps, per observer, a minimum time between notifications.
template <class... Args> class IntervalObservable : public Observable<Args...> {
public:
    using ObserverType = Observer<Args...>;
    using Clock = std::function<double()>; ///< seconds on a monotonic scale

    explicit IntervalObservable(Clock clock = {}) : m_clock(clock ? std::move(clock) : steady_seconds) {}

    void add_observer(ObserverType* o) override { add_observer(o, -1); }
    /// `interval` in seconds; -1: no limit.
    void add_observer(ObserverType* o, double interval) {
        Observable<Args...>::add_observer(o);
        std::lock_guard lock(this->m_mutex);
        m_limits[o] = Limit{interval, std::nullopt};
    }
    bool delete_observer(ObserverType* o) override {
        {
            std::lock_guard lock(this->m_mutex);
            m_limits.erase(o);
        }
        return Observable<Args...>::delete_observer(o);
    }
    void delete_observers() override {
        {
            std::lock_guard lock(this->m_mutex);
            m_limits.clear();
        }
        Observable<Args...>::delete_observers();
    }

    /// As Observable's, except that an observer is called only when its interval is -1 or its
    /// last notification lies more than its interval in the past.
    void notify_observers(Args... args) override {
        const bool limited = interval_rule_applies(args...);
        for (ObserverType* o : this->take_changed()) {
            if (limited && !due(o))
                continue;
            this->deliver(o, args...);
        }
    }

protected:
    /// A subclass returns false for a notification that must reach everybody at once.
    virtual bool interval_rule_applies(const Args&... args) const { return true; }

private:
    struct Limit {
        double interval = -1;
        std::optional<double> last;
    };

    static double steady_seconds() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    // Decides and records in one step, so two notifying threads cannot both pass.
    bool due(ObserverType* o) {
        const double now = m_clock();
        std::lock_guard lock(this->m_mutex);
        auto it = m_limits.find(o);
        if (it == m_limits.end()) // removed meanwhile, or added through the base class
            return true;
        Limit& limit = it->second;
        if (limit.interval != -1 && limit.last && now - *limit.last <= limit.interval)
            return false;
        limit.last = now;
        return true;
    }

    Clock m_clock;
    std::map<ObserverType*, Limit> m_limits;
};

} // namespace toolkit
