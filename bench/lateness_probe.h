#pragma once
// The UI thread's event-loop latency while a benchmark loads a window: a precise timer on the UI
// thread notes how late each of its ticks comes.
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace benchsupport {

class LatenessProbe {
public:
    explicit LatenessProbe(int interval_ms = 10) : m_interval_ns(static_cast<qint64>(interval_ms) * 1000000) {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(interval_ms);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_lateness.push_back(static_cast<double>(std::max<qint64>(0, now - m_due_ns)) / 1e6);
            m_due_ns = now + m_interval_ns;
        });
    }

    void start() {
        m_lateness.clear();
        m_clock.start();
        m_due_ns = m_interval_ns;
        m_timer.start();
    }

    /// Stops; the lateness of every tick in ms, sorted.
    std::vector<double> stop() {
        m_timer.stop();
        std::vector<double> out = m_lateness;
        std::sort(out.begin(), out.end());
        return out;
    }

    /// `p` (0..1) of sorted figures; 0 when there are none.
    static double percentile(const std::vector<double>& sorted, double p) {
        return sorted.empty() ? 0.0 : sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
    }

private:
    qint64 m_interval_ns;
    qint64 m_due_ns = 0;
    QElapsedTimer m_clock;
    QTimer m_timer;
    std::vector<double> m_lateness;
};

} // namespace benchsupport
