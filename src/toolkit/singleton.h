#pragma once
// The rule of one instance per class. A process-wide table maps each class to its instance;
// a subclass is a class of its own and gets its own instance.
//
//     class ServerMonitor : public toolkit::Singleton<ServerMonitor> {
//     public:
//         explicit ServerMonitor(int interval);
//     };
//     auto& monitor = ServerMonitor::instance(4);   // first construction wins
//     auto& same = ServerMonitor::instance(99);     // same object; arguments ignored
//
// A subclass of a singleton class that wants its own instance is made with
// `toolkit::singleton<Sub>(...)` (the inherited `instance()` names the base class).
#include <QObject>
#include <QPointer>

#include <atomic>
#include <memory>
#include <mutex>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>

namespace toolkit {

namespace detail {
struct SingletonSlot {
    std::mutex mutex; // held while the instance is made
    std::atomic<void*> instance{nullptr};
    QPointer<QObject> qt_instance; // for QtSingleton; guarded by mutex
};
/// The slot of a class; slots are never removed.
SingletonSlot& singleton_slot(std::type_index type);
} // namespace detail

/// The one instance of `T`, made from `args` when there is none yet. Two threads asking at
/// the same moment get the same instance. A failing constructor leaves no instance behind.
template <class T, class... A> T& singleton(A&&... args) {
    auto& slot = detail::singleton_slot(typeid(T));
    if (void* made = slot.instance.load(std::memory_order_acquire))
        return *static_cast<T*>(made);
    std::lock_guard lock(slot.mutex);
    void* made = slot.instance.load(std::memory_order_relaxed);
    if (!made) {
        made = new T(std::forward<A>(args)...);
        slot.instance.store(made, std::memory_order_release);
    }
    return *static_cast<T*>(made);
}

/// The instance of `T` when one was made, else nullptr.
template <class T> T* existing_singleton() {
    return static_cast<T*>(detail::singleton_slot(typeid(T)).instance.load(std::memory_order_acquire));
}

/// Takes the instance out of the table (tests): the next `singleton<T>` makes a new one. The
/// caller owns the old one; nobody may still use it.
template <class T> std::unique_ptr<T> release_singleton() {
    auto& slot = detail::singleton_slot(typeid(T));
    std::lock_guard lock(slot.mutex);
    return std::unique_ptr<T>(static_cast<T*>(slot.instance.exchange(nullptr)));
}

template <class T> class Singleton {
public:
    template <class... A> static T& instance(A&&... args) { return singleton<T>(std::forward<A>(args)...); }
    static T* existing() { return existing_singleton<T>(); }

protected:
    Singleton() = default;
    ~Singleton() = default;
};

/// The one instance of a Qt object class (windows, widgets), made on first request. Qt owns
/// it: once it is destroyed (a window closed with delete-on-close) the next request makes a new
/// one. Call on the UI thread for widgets.
template <class T, class... A> T& qt_singleton(A&&... args) {
    static_assert(std::is_base_of_v<QObject, T>, "QtSingleton is for Qt objects");
    auto& slot = detail::singleton_slot(typeid(T));
    std::lock_guard lock(slot.mutex);
    if (QObject* made = slot.qt_instance.data())
        return *static_cast<T*>(made);
    T* made = new T(std::forward<A>(args)...);
    slot.qt_instance = made;
    return *made;
}

template <class T> T* existing_qt_singleton() {
    auto& slot = detail::singleton_slot(typeid(T));
    std::lock_guard lock(slot.mutex);
    return static_cast<T*>(slot.qt_instance.data());
}

template <class T> class QtSingleton {
public:
    template <class... A> static T& instance(A&&... args) {
        return qt_singleton<T>(std::forward<A>(args)...);
    }
    static T* existing() { return existing_qt_singleton<T>(); }

protected:
    QtSingleton() = default;
    ~QtSingleton() = default;
};

} // namespace toolkit
