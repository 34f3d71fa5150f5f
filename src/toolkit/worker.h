#pragma once
// Work on a named worker thread that continues on the UI thread with its result; the
// continuation is dropped when its context object is gone by then. Neither side waits for the
// other.
#include "frame/threads.h"
#include "toolkit/failure.h"
#include "toolkit/ui_thread.h"

#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace toolkit {

/// Runs `work` on a new thread named `name`, then `then` on the UI thread: with work's result,
/// or with nothing for work that returns nothing. An exception of `work` is logged and `then`
/// runs without a result (void work) or not at all. Any thread.
template <class Work, class Then>
void run_then(const std::string& name, Work work, QObject* context, Then then) {
    QPointer<QObject> guard(context);
    frame::start_thread(name, [name, work = std::move(work), guard, then = std::move(then)]() mutable {
        using Result = std::invoke_result_t<Work&>;
        if constexpr (std::is_void_v<Result>) {
            try {
                work();
            } catch (...) {
                log_current_failure(name);
            }
            ui_thread().enqueue_task([guard, then]() mutable {
                if (guard)
                    then();
            });
        } else {
            auto result = std::make_shared<std::optional<Result>>();
            try {
                result->emplace(work());
            } catch (...) {
                log_current_failure(name);
            }
            ui_thread().enqueue_task([guard, then, result]() mutable {
                if (guard && result->has_value())
                    then(std::move(**result));
            });
        }
    }).detach();
}

} // namespace toolkit
