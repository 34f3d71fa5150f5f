// The power monitor's thread handling, with a scripted loop in place of the system's.
#include "platform/power.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

using platform::PowerEvent;
using platform::ThreadedPowerMonitor;
using testsupport::wait_until;

namespace {

// What the system's loop does, shared with the test (the monitor may be gone before its thread).
struct ScriptedSystem {
    std::mutex m;
    std::condition_variable cv;
    bool open_allowed = true;
    bool opening = false; // the thread waits in `open`
    bool refuse = false;
    bool quit_requested = false;
    int opens = 0, runs = 0, quits = 0, closes = 0;
    std::function<void(PowerEvent)> deliver;
    std::deque<PowerEvent> pending;

    void post(PowerEvent event) {
        std::lock_guard lock(m);
        pending.push_back(event);
        cv.notify_all();
    }
    void allow_open() {
        std::lock_guard lock(m);
        open_allowed = true;
        cv.notify_all();
    }
    template <class F> auto read(F f) {
        std::lock_guard lock(m);
        return f();
    }
};

class ScriptedLoop : public platform::PowerLoop {
public:
    explicit ScriptedLoop(std::shared_ptr<ScriptedSystem> system) : m_s(std::move(system)) {}
    bool open(std::function<void(PowerEvent)> deliver) override {
        std::unique_lock lock(m_s->m);
        m_s->opening = true;
        m_s->cv.wait(lock, [&] { return m_s->open_allowed; });
        ++m_s->opens;
        m_s->deliver = std::move(deliver);
        return !m_s->refuse;
    }
    void run() override {
        std::unique_lock lock(m_s->m);
        ++m_s->runs;
        for (;;) {
            m_s->cv.wait(lock, [&] { return m_s->quit_requested || !m_s->pending.empty(); });
            if (m_s->quit_requested) // a quit that came before the run counts as well
                return;
            const PowerEvent event = m_s->pending.front();
            m_s->pending.pop_front();
            lock.unlock();
            m_s->deliver(event);
            lock.lock();
        }
    }
    void quit() override {
        std::lock_guard lock(m_s->m);
        m_s->quit_requested = true;
        ++m_s->quits;
        m_s->cv.notify_all();
    }
    void close() override {
        std::lock_guard lock(m_s->m);
        ++m_s->closes;
    }

private:
    std::shared_ptr<ScriptedSystem> m_s;
};

struct Journal {
    std::mutex m;
    std::vector<PowerEvent> events;
    void add(PowerEvent e) {
        std::lock_guard lock(m);
        events.push_back(e);
    }
    std::size_t size() {
        std::lock_guard lock(m);
        return events.size();
    }
};

using namespace std::chrono_literals;

} // namespace

TEST(PowerMonitor, EventsReachTheCallbackUntilStopped) {
    auto system = std::make_shared<ScriptedSystem>();
    Journal journal;
    ThreadedPowerMonitor monitor(std::make_unique<ScriptedLoop>(system));
    monitor.start([&](PowerEvent e) { journal.add(e); });
    system->post(PowerEvent::Sleep);
    system->post(PowerEvent::Wakeup);
    ASSERT_TRUE(wait_until([&] { return journal.size() == 2; }));
    monitor.stop();
    EXPECT_EQ(system->read([&] { return system->closes; }), 1);
    EXPECT_EQ(journal.events, (std::vector<PowerEvent>{PowerEvent::Sleep, PowerEvent::Wakeup}));
    monitor.stop(); // harmless twice
    EXPECT_EQ(system->read([&] { return system->quits; }), 1);
}

// A stop before the thread has its loop must neither lose the stop nor wait for ever.
TEST(PowerMonitor, StopBeforeTheLoopRunsEndsTheThread) {
    auto system = std::make_shared<ScriptedSystem>();
    system->open_allowed = false;
    Journal journal;
    {
        ThreadedPowerMonitor monitor(std::make_unique<ScriptedLoop>(system), 20ms);
        monitor.start([&](PowerEvent e) { journal.add(e); });
        ASSERT_TRUE(wait_until([&] { return system->read([&] { return system->opening; }); }));
        monitor.stop(); // the thread is still registering: stop gives up waiting after the limit
    }
    system->allow_open();
    ASSERT_TRUE(wait_until([&] { return system->read([&] { return system->closes == 1; }); }));
    EXPECT_EQ(system->read([&] { return system->runs; }), 0);
    EXPECT_EQ(journal.size(), 0u);
}

// A window that unregisters from inside its power callback (on the monitor thread).
TEST(PowerMonitor, StopFromTheMonitorThreadDoesNotWaitForItself) {
    auto system = std::make_shared<ScriptedSystem>();
    auto monitor = std::make_unique<ThreadedPowerMonitor>(std::make_unique<ScriptedLoop>(system));
    std::mutex m;
    bool returned = false;
    monitor->start([&](PowerEvent) {
        monitor->stop();
        monitor.reset();
        std::lock_guard lock(m);
        returned = true;
    });
    system->post(PowerEvent::Sleep);
    ASSERT_TRUE(wait_until([&] { return system->read([&] { return system->closes == 1; }); }));
    std::lock_guard lock(m);
    EXPECT_TRUE(returned);
}

// A callback that hangs (a window waiting for the UI thread that is closing it) must not freeze
// the close; the thread ends once the callback returns, and nothing more is delivered.
TEST(PowerMonitor, StuckCallbackDoesNotHoldStopForEver) {
    auto system = std::make_shared<ScriptedSystem>();
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    Journal journal;
    {
        ThreadedPowerMonitor monitor(std::make_unique<ScriptedLoop>(system), 20ms);
        monitor.start([&](PowerEvent e) {
            journal.add(e);
            std::unique_lock lock(m);
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        });
        system->post(PowerEvent::Sleep);
        system->post(PowerEvent::Wakeup);
        {
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
        }
        monitor.stop();
    }
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(wait_until([&] { return system->read([&] { return system->closes == 1; }); }));
    EXPECT_EQ(journal.size(), 1u);
}

TEST(PowerMonitor, RefusedRegistrationEndsTheThreadAtOnce) {
    auto system = std::make_shared<ScriptedSystem>();
    system->refuse = true;
    ThreadedPowerMonitor monitor(std::make_unique<ScriptedLoop>(system), 10s);
    monitor.start([](PowerEvent) {});
    ASSERT_TRUE(wait_until([&] { return system->read([&] { return system->opens == 1; }); }));
    monitor.stop();
    EXPECT_EQ(system->read([&] { return system->runs + system->quits + system->closes; }), 0);
}
