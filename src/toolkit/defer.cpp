/*
 * Keeps a process-wide table of named queues and runs the work taken from them. The table's mutex
 * covers only lookup and registration; waiting and running happen outside it, so work may itself
 * use channels. A name must be registered before it is looked up.
 */
#include "toolkit/defer.h"

#include "frame/errors.h"
#include "toolkit/failure.h"

#include <map>
#include <mutex>

namespace toolkit {

namespace {
std::mutex g_channels_mutex;
// Callers must hold g_channels_mutex. The table is never freed, so it stays usable while other
// statics are destroyed at exit.
std::map<std::string, std::shared_ptr<DeferQueue>>& channels() {
    static auto* table = new std::map<std::string, std::shared_ptr<DeferQueue>>;
    return *table;
}
std::string channel_key(const std::string& name) {
    return "_in_" + name;
}
} // namespace

std::shared_ptr<DeferQueue> register_defer_channel(const std::string& name) {
    auto channel = std::make_shared<DeferQueue>();
    std::lock_guard lock(g_channels_mutex);
    // Threads still holding a replaced channel keep that old queue, while later lookups find the
    // new one.
    channels()[channel_key(name)] = channel;
    return channel;
}

std::shared_ptr<DeferQueue> get_defer_channel(const std::string& name) {
    std::lock_guard lock(g_channels_mutex);
    auto it = channels().find(channel_key(name));
    if (it == channels().end())
        throw frame::LookupError("No defer channel registered under " + channel_key(name));
    return it->second;
}

bool process_defer_work(const std::string& name, bool block, std::optional<double> timeout) {
    try {
        // The returned pointer keeps the queue alive during the wait, even if the name is
        // registered again.
        std::optional<std::any> item = get_defer_channel(name)->get(block, timeout);
        if (!item)
            return false;
        auto* work = std::any_cast<DeferArguments>(&*item);
        if (!work)
            throw frame::KolvraneError("Defer channel " + name +
                                       " holds an item that is not work: " + item->type().name());
        DeferResult answer;
        try {
            if (work->func)
                answer.result = work->func();
        } catch (...) {
            answer.exception = "Failed" + frame::describe_current_exception();
            // Nobody waits for fire-and-forget work, so its failure would otherwise go unseen.
            if (!work->out)
                log_current_failure("Deferred work on " + name + " failed");
        }
        // Runs after success and failure alike; otherwise a failed unit would leave its sender
        // waiting forever.
        if (work->out)
            work->out->put(std::move(answer));
        return true;
    } catch (...) {
        // An unknown channel or a foreign item ends here; that item has already left the queue.
        log_current_failure("Processing deferred work on " + name + " failed");
        return false;
    }
}

} // namespace toolkit
