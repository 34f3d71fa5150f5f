/*
 * settle() runs before the next request goes out and works off the debt gave_up() counted, by
 * taking that many answers from the queue within one shared deadline.
 */
#include "net/late_answers.h"

#include "frame/log.h"
#include "toolkit/formatter.h"

#include <chrono>
#include <deque>

namespace net {

namespace {
double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
} // namespace

void LateAnswers::gave_up(double window) {
    ++m_owed;
    // All debts share the latest deadline: giving up at 100 and at 103, both with a window of 5,
    // lets both run until 108.
    m_deadline = steady_seconds() + window;
}

void LateAnswers::settle(Queue& answers, const std::function<bool(const Json&)>& keep) {
    std::deque<Json> kept;
    while (m_owed > 0) {
        const double left = m_deadline - steady_seconds();
        if (left <= 0)
            break;
        auto late = answers.get(true, left);
        if (!late)
            break;
        if (keep && keep(*late)) {
            kept.push_back(std::move(*late));
            break;
        }
        --m_owed;
        frame::w(m_who + ": late answer dropped:", toolkit::plain(*late));
    }
    // Answers owed and not come within the window count as lost.
    m_owed = 0;
    while (auto stale = answers.get_nowait()) {
        if (keep && keep(*stale))
            kept.push_back(std::move(*stale));
        else
            frame::w(m_who + ": dropping an answer nobody waited for:", toolkit::plain(*stale));
    }
    // Put back after the drain, which would otherwise take the same kept answers out again without
    // end.
    for (auto& k : kept)
        answers.put(std::move(k));
}

} // namespace net
