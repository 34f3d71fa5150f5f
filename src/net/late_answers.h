#pragma once
// Answers on the system's TCP protocols carry no request identifier: they are paired with
// requests by order. A request that gave up waiting may still be answered; this rule keeps such
// a late answer from being taken for the answer of the next request.
#include "toolkit/blocking_queue.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace net {

/// Used under the owner's request lock (one request in flight); not thread-safe itself.
class LateAnswers {
public:
    using Json = nlohmann::ordered_json;
    using Queue = toolkit::BlockingQueue<Json>;

    /// `who` starts the log lines.
    explicit LateAnswers(std::string who) : m_who(std::move(who)) {}

    /// A request gave up waiting now; its answer is still expected for `window` seconds.
    void gave_up(double window);
    /// A new connection: nothing is owed any more.
    void reset() { m_owed = 0; }
    int owed() const { return m_owed; }

    /// Before sending a request that expects an answer: waits (until the window ends) for the
    /// answers still owed to requests that gave up and drops them, then drops every other queued
    /// answer, since nobody waited for it. Answers `keep` holds for stay queued, in order, and
    /// one of them ends the wait (it concerns whatever request comes next).
    void settle(Queue& answers, const std::function<bool(const Json&)>& keep = {});

private:
    std::string m_who;
    int m_owed = 0;
    double m_deadline = 0; // steady seconds
};

} // namespace net
