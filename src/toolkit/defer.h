#pragma once
// Defer channels: named first-in-first-out queues through which one thread hands work or
// answers to another and, where needed, waits for them.
//
// Waiting for the user (the UI side fills the channel from a dialog's buttons):
//
//     toolkit::register_defer_channel("_lui_defer");                 // UI side, once
//     ...
//     auto channel = toolkit::get_defer_channel("_lui_defer");       // worker
//     while (!stopping)
//         if (auto skip = channel->get_as<bool>(true, 0.33)) { ...; break; }
//
// Handing work to a serving thread and waiting for its result:
//
//     auto twice = toolkit::send_work_wait_result("calc", [](int v) { return 2 * v; });
//     toolkit::DeferResult r = twice(21);           // the serving thread runs process_defer_work
//     if (r.exception.empty()) use(r.get<int>());
#include "frame/errors.h"
#include "toolkit/blocking_queue.h"

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace toolkit {

/// The answer to one unit of deferred work.
struct DeferResult {
    std::any result;       ///< the operation's result; empty when it failed or returned nothing
    std::string exception; ///< empty, or "Failed" followed at once by the failure and its trace

    template <class T> T get() const { return std::any_cast<T>(result); }
};

using DeferResultQueue = BlockingQueue<DeferResult>;

/// One unit of deferred work: the operation with its arguments bound, and where the answer goes.
struct DeferArguments {
    std::shared_ptr<DeferResultQueue> out; ///< none: the result is dropped
    std::function<std::any()> func;
};

/// A channel: holds `DeferArguments` for `process_defer_work`, or plain answers (true, "done").
class DeferQueue : public BlockingQueue<std::any> {
public:
    using BlockingQueue<std::any>::put;
    /// Text literals travel as std::string, so that `get_as<std::string>` finds them.
    void put(const char* text) { put(std::any(std::string(text))); }

    /// As `get`, with the item taken as a `T`; an item of another type is an error.
    template <class T>
    std::optional<T> get_as(bool block = true, std::optional<double> timeout = std::nullopt) {
        std::optional<std::any> item = get(block, timeout);
        if (!item)
            return std::nullopt;
        if (const T* value = std::any_cast<T>(&*item))
            return *value;
        throw frame::KolvraneError(std::string("Defer channel item of unexpected type ") +
                                   item->type().name());
    }
};

/// Creates an empty channel under `name`, replacing any earlier one, and returns it.
std::shared_ptr<DeferQueue> register_defer_channel(const std::string& name);

/// The channel registered under `name`; frame::LookupError when there is none.
std::shared_ptr<DeferQueue> get_defer_channel(const std::string& name);

namespace detail {
template <class F, class... A> std::function<std::any()> bind_work(F& f, A&&... args) {
    return [f, ... a = std::forward<A>(args)]() mutable -> std::any {
        using R = std::invoke_result_t<F&, std::decay_t<A>&...>;
        if constexpr (std::is_void_v<R>) {
            std::invoke(f, a...);
            return {};
        } else {
            return std::any(std::invoke(f, a...));
        }
    };
}
} // namespace detail

/// Wraps `f`: calling the wrapper puts the call into channel `name` and returns at once; the
/// result is dropped. The channel is looked up at each call (LookupError when unknown).
template <class F> auto send_work(std::string name, F f) {
    return [name = std::move(name), f = std::move(f)](auto&&... args) mutable {
        auto channel = get_defer_channel(name);
        channel->put(DeferArguments{nullptr, detail::bind_work(f, std::forward<decltype(args)>(args)...)});
    };
}

/// Wraps `f`: calling the wrapper puts the call into channel `name`, waits without a time limit
/// until the serving thread has run it, and returns the DeferResult. Never call it on the thread
/// that serves the channel.
template <class F> auto send_work_wait_result(std::string name, F f) {
    return [name = std::move(name), f = std::move(f)](auto&&... args) mutable -> DeferResult {
        auto channel = get_defer_channel(name);
        auto out = std::make_shared<DeferResultQueue>();
        channel->put(DeferArguments{out, detail::bind_work(f, std::forward<decltype(args)>(args)...)});
        return std::move(*out->get());
    };
}

/// Serves channel `name`: takes one unit (waiting as `block` and `timeout` say), runs it and
/// puts its DeferResult into the unit's `out` queue. Returns false when no unit was there. A
/// failure of the work goes into the result (and is logged when nobody waits for it); any other
/// failure is logged at level E.
bool process_defer_work(const std::string& name, bool block = true,
                        std::optional<double> timeout = std::nullopt);

} // namespace toolkit
