#pragma once
// CallbackList: an ordered list of callbacks with priorities, through which one object
// announces something to any number of listeners without knowing them.
//
//     toolkit::CallbackList<void(int), Widget*> value_changed{this};   // head argument: the widget
//     value_changed.connect(&panel, &Panel::on_value, toolkit::PRIORITY_HIGHEST);
//     auto id = value_changed.connect([](Widget* w, int v) { ... });
//     value_changed.call(5);                      // on_value(this, 5), then the lambda
//
// The first template argument is the signature of `call`; the types after it are head arguments,
// fixed at construction and passed first. Callbacks are called in priority order, highest first;
// equal priorities in the order they got that priority (connecting a connected callback with a
// new priority puts it behind the callbacks of that priority; with the same one it stays put).
#include "frame/errors.h"
#include "toolkit/failure.h"

#include <QObject>
#include <QPointer>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace toolkit {

inline constexpr int PRIORITY_HIGHEST = 100;
inline constexpr int PRIORITY_NORMAL = 50;
inline constexpr int PRIORITY_LOWEST = 0;

/// Identity of a connected callback: a method with its object, a function, or the number that
/// `connect` gave a function object. Connecting the same identity again keeps one entry.
class CallbackId {
public:
    CallbackId() = default;
    bool operator==(const CallbackId&) const = default;

    template <class M> static CallbackId method(const void* object, M method) {
        static_assert(sizeof(M) <= sizeof(CallbackId::m_code), "member pointer too large");
        CallbackId id(Kind::Method, object);
        std::memcpy(id.m_code.data(), &method, sizeof(M));
        return id;
    }
    template <class F> static CallbackId function(F* fn) {
        CallbackId id(Kind::Function, nullptr);
        std::memcpy(id.m_code.data(), &fn, sizeof fn);
        return id;
    }
    static CallbackId fresh() {
        static std::atomic<std::uint64_t> counter{0};
        CallbackId id(Kind::Object, nullptr);
        const std::uint64_t n = ++counter;
        std::memcpy(id.m_code.data(), &n, sizeof n);
        return id;
    }

private:
    enum class Kind : unsigned char { None, Method, Function, Object };
    CallbackId(Kind kind, const void* object) : m_kind(kind), m_object(object) {}

    Kind m_kind = Kind::None;
    const void* m_object = nullptr;
    std::array<unsigned char, 32> m_code{};
};

template <class Signature, class... Head> class CallbackList;

template <class... Args, class... Head> class CallbackList<void(Args...), Head...> {
public:
    using Callback = std::function<void(Head..., Args...)>;

    CallbackList() requires(sizeof...(Head) == 0) = default;
    explicit CallbackList(Head... head) requires(sizeof...(Head) > 0) : m_head(std::move(head)...) {}
    CallbackList(const CallbackList&) = delete;
    CallbackList& operator=(const CallbackList&) = delete;

    /// Connects a function object; each call of this makes a new entry. Returns its identity.
    CallbackId connect(Callback callback, int priority = PRIORITY_NORMAL) {
        CallbackId id = CallbackId::fresh();
        add(id, std::make_shared<Callback>(std::move(callback)), priority);
        return id;
    }

    /// Connects `method` of `object`; the same pair connected again makes no second entry.
    /// A QObject that is destroyed is skipped from then on.
    template <class T, class M>
    requires std::is_member_function_pointer_v<M> CallbackId connect(T* object, M method,
                                                                     int priority = PRIORITY_NORMAL) {
        CallbackId id = CallbackId::method(object, method);
        Callback callback;
        if constexpr (std::is_base_of_v<QObject, std::remove_cv_t<T>>) {
            QPointer<T> guard(object);
            callback = [guard, method](Head... h, Args... a) {
                if (T* target = guard.data())
                    std::invoke(method, target, std::forward<Head>(h)..., std::forward<Args>(a)...);
            };
        } else {
            callback = [object, method](Head... h, Args... a) {
                std::invoke(method, object, std::forward<Head>(h)..., std::forward<Args>(a)...);
            };
        }
        add(id, std::make_shared<Callback>(std::move(callback)), priority);
        return id;
    }

    /// Connects a plain function; the same function connected again makes no second entry.
    template <class R, class... P> CallbackId connect(R (*fn)(P...), int priority = PRIORITY_NORMAL) {
        CallbackId id = CallbackId::function(fn);
        add(id, std::make_shared<Callback>(fn), priority);
        return id;
    }

    /// Gives a connected callback a new priority, as connecting it again does.
    void set_priority(const CallbackId& id, int priority) {
        std::lock_guard lock(m_mutex);
        auto it = find(id);
        if (it == m_entries.end())
            throw frame::LookupError("callback is not connected");
        place(it, it->callback, priority);
    }

    /// Removes the callback; frame::LookupError when it is not connected.
    void disconnect(const CallbackId& id) {
        std::lock_guard lock(m_mutex);
        auto it = find(id);
        if (it == m_entries.end())
            throw frame::LookupError("callback is not connected");
        m_entries.erase(it);
    }
    template <class T, class M>
    requires std::is_member_function_pointer_v<M>
    void disconnect(T* object, M method) { disconnect(CallbackId::method(object, method)); }
    template <class R, class... P> void disconnect(R (*fn)(P...)) { disconnect(CallbackId::function(fn)); }

    void disconnect_all() {
        std::lock_guard lock(m_mutex);
        m_entries.clear();
    }
    bool is_connected() const {
        std::lock_guard lock(m_mutex);
        return !m_entries.empty();
    }
    bool is_connected(const CallbackId& id) const {
        std::lock_guard lock(m_mutex);
        return find(id) != m_entries.end();
    }
    std::size_t size() const {
        std::lock_guard lock(m_mutex);
        return m_entries.size();
    }

    /// While suppressed, `call` calls nothing.
    void suppress(bool on) { m_suppressed = on; }
    bool suppressed() const { return m_suppressed; }

    /// Calls every callback with the head arguments and then `args`, on the calling thread.
    /// Works on the callbacks connected when it starts: connecting or disconnecting meanwhile
    /// takes effect from the next call. A failing callback is logged and the rest still run.
    void call(Args... args) {
        if (m_suppressed)
            return;
        std::vector<std::shared_ptr<Callback>> snapshot;
        {
            std::lock_guard lock(m_mutex);
            snapshot.reserve(m_entries.size());
            for (const auto& e : m_entries)
                snapshot.push_back(e.callback);
        }
        for (const auto& callback : snapshot) {
            try {
                std::apply([&](auto&... head) { (*callback)(head..., args...); }, m_head);
            } catch (...) {
                log_current_failure("Callback failed");
            }
        }
    }
    void operator()(Args... args) { call(std::forward<Args>(args)...); }

private:
    struct Entry {
        CallbackId id;
        std::shared_ptr<Callback> callback;
        int priority;
    };

    typename std::vector<Entry>::iterator find(const CallbackId& id) {
        return std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.id == id; });
    }
    typename std::vector<Entry>::const_iterator find(const CallbackId& id) const {
        return std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.id == id; });
    }

    // A new callback goes to the end and a stable sort by priority follows, so it runs behind
    // those of equal priority. A connected one whose priority changes is placed the same way,
    // behind the callbacks it now ties with; with an unchanged priority it keeps its place.
    void add(const CallbackId& id, std::shared_ptr<Callback> callback, int priority) {
        std::lock_guard lock(m_mutex);
        auto it = find(id);
        if (it == m_entries.end()) {
            m_entries.push_back({id, std::move(callback), priority});
            sort();
        } else {
            place(it, std::move(callback), priority);
        }
    }
    void place(typename std::vector<Entry>::iterator it, std::shared_ptr<Callback> callback, int priority) {
        if (it->priority == priority) {
            it->callback = std::move(callback);
            return;
        }
        Entry moved{it->id, std::move(callback), priority};
        m_entries.erase(it);
        m_entries.push_back(std::move(moved));
        sort();
    }
    void sort() {
        std::stable_sort(m_entries.begin(), m_entries.end(),
                         [](const Entry& a, const Entry& b) { return a.priority > b.priority; });
    }

    std::tuple<Head...> m_head;
    mutable std::mutex m_mutex; // only so that threads may connect while another calls
    std::vector<Entry> m_entries;
    std::atomic<bool> m_suppressed{false};
};

} // namespace toolkit
