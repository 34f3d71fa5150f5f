/*
 * Checks how work is handed to the thread that runs the Qt event loop, which here is the thread of
 * the tests. Calls made on that thread run at once, while calls from worker threads are queued
 * until the loop runs. Most tests therefore queue from a short-lived thread, join it, and then use
 * pump_until to let the tasks run. The queue is shared by the tests, so the fixture empties it
 * after each one.
 */
#include "toolkit/ui_thread.h"
#include "toolkit_support.h"

#include <atomic>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

using toolkit::ui_thread;
using toolkit_test::pump_until;
using toolkit_test::qt_app;

namespace {

class UiThread : public toolkit_test::LogCapture {
protected:
    void SetUp() override {
        LogCapture::SetUp();
        qt_app();
        ASSERT_TRUE(ui_thread().on_ui_thread());
    }
    void TearDown() override {
        // Tasks left over from one test would otherwise run during the next. The locals of the
        // test body are already gone at this point, so a test must itself wait for tasks that
        // refer to them.
        ASSERT_TRUE(pump_until([] { return ui_thread().pending() == 0; }));
    }
};

// Records what ran, from any thread.
struct Journal {
    std::mutex mutex;
    std::vector<int> order;
    void add(int n) {
        std::lock_guard lock(mutex);
        order.push_back(n);
    }
    // Takes the lock because it serves as a waiting condition while tasks may still be added.
    std::size_t size() {
        std::lock_guard lock(mutex);
        return order.size();
    }
};

} // namespace

TEST_F(UiThread, InsideRunsAtOnceOnTheUiThreadAndLaterFromAWorker) {
    std::atomic<int> calls{0};
    std::atomic<bool> ran_on_ui{false};
    auto twice = toolkit::inside([&](int v) {
        ++calls;
        ran_on_ui = ui_thread().on_ui_thread();
        return 2 * v;
    });

    EXPECT_EQ(twice(21), std::optional<int>(42));
    EXPECT_EQ(calls, 1);
    auto bump = toolkit::inside([&] { ++calls; }); // an operation without a result
    bump();
    EXPECT_EQ(calls, 2);
    calls = 1;

    // The starting value 7 shows that the worker really received an empty result. The UI thread is
    // blocked in join during the call, so the call must return without waiting for it.
    std::optional<int> from_worker = 7;
    std::thread([&] {
        EXPECT_FALSE(ui_thread().on_ui_thread());
        from_worker = twice(5);
    }).join();
    EXPECT_EQ(from_worker, std::nullopt);
    // Cleared because the direct call above has already set it to true; only the queued call may
    // set it again.
    ran_on_ui = false;
    ASSERT_TRUE(pump_until([&] { return calls == 2; }));
    EXPECT_TRUE(ran_on_ui);
}

TEST_F(UiThread, TasksFromWorkersRunOnTheUiThreadInQueueOrder) {
    Journal journal;
    std::atomic<bool> off_ui{false};
    std::thread([&] {
        for (int n = 0; n < 500; ++n)
            ui_thread().enqueue_task([&, n] {
                // Once a task has run on the wrong thread the flag stays set, so later tasks
                // cannot hide it.
                off_ui = off_ui || !ui_thread().on_ui_thread();
                journal.add(n);
            });
    }).join();
    ASSERT_TRUE(pump_until([&] { return journal.size() == 500; }));
    EXPECT_FALSE(off_ui);
    for (int n = 0; n < 500; ++n)
        ASSERT_EQ(journal.order[n], n);
}

TEST_F(UiThread, ArgumentsAreCopiedWhenQueued) {
    std::string seen;
    std::thread([&] {
        std::string text = "original";
        // The text goes in as an extra argument, not as a capture. It is changed and then
        // destroyed before the task runs, so the queue needs a copy of its own.
        ui_thread().enqueue_task([&](const std::string& t) { seen = t; }, text);
        text = "changed";
    }).join();
    ASSERT_TRUE(pump_until([&] { return !seen.empty(); }));
    EXPECT_EQ(seen, "original");
}

TEST_F(UiThread, CallOnTheUiThreadRunsBeforeTasksQueuedEarlierByWorkers) {
    Journal journal;
    std::thread([&] { ui_thread().enqueue_task([&] { journal.add(1); }); }).join();
    // The worker's task is still waiting because no event loop has run since. This call comes from
    // the UI thread and runs at once, so 2 is recorded before 1.
    ui_thread().enqueue_task([&] { journal.add(2); });
    EXPECT_EQ(journal.order, std::vector<int>{2});
    ASSERT_TRUE(pump_until([&] { return journal.size() == 2; }));
    EXPECT_EQ(journal.order, (std::vector<int>{2, 1}));
}

TEST_F(UiThread, FailuresAreLoggedWithTraceAndSwallowed) {
    auto failing = toolkit::inside([]() -> int { throw frame::KolvraneError("inside boom"); });
    EXPECT_EQ(failing(), std::nullopt);
    EXPECT_EQ(count('E', "inside boom"), 1);
    EXPECT_NE(text().find("Traceback"), std::string::npos);

    // A failing queued task does not stop the ones behind it.
    Journal journal;
    std::thread([&] {
        ui_thread().enqueue_task([] { throw std::runtime_error("task boom"); });
        ui_thread().enqueue_task([&] { journal.add(1); });
    }).join();
    // Seeing the second task's entry proves that the queue went on after the exception.
    ASSERT_TRUE(pump_until([&] { return journal.size() == 1; }));
    EXPECT_EQ(count('E', "task boom"), 1);
}

TEST_F(UiThread, NestedEventLoopInATaskKeepsTheQueueOrder) {
    // Task 1 runs a nested event loop (as a modal dialog does) while task 4 is queued after 2
    // and 3; the nested loop must still run 2 and 3 before 4.
    Journal journal;
    std::atomic<bool> first_started{false};
    std::atomic<bool> fourth_queued{false};
    std::thread worker([&] {
        ui_thread().enqueue_task([&] {
            journal.add(1);
            first_started = true;
            // Four entries mean that tasks 2, 3 and 4 ran inside this nested loop. The -1 is added
            // after it, so it has to come last.
            pump_until([&] { return journal.size() == 4; }, 10.0);
            journal.add(-1);
        });
        ui_thread().enqueue_task([&] { journal.add(2); });
        ui_thread().enqueue_task([&] { journal.add(3); });
        // Task 4 is held back until task 1 has begun, so that it joins the queue while task 1 is
        // still running.
        toolkit_test::wait_until([&] { return first_started.load(); });
        ui_thread().enqueue_task([&] { journal.add(4); });
        fourth_queued = true;
    });
    ASSERT_TRUE(pump_until([&] { return journal.size() == 5; }));
    // The join comes after the loop because the worker waits for task 1, which cannot run while
    // this thread is blocked.
    worker.join();
    EXPECT_EQ(journal.order, (std::vector<int>{1, 2, 3, 4, -1}));
}

TEST_F(UiThread, ABurstOfTasksLeavesTurnsToOtherEventsAndKeepsItsOrder) {
    // With no time to spare per turn, an event posted after the burst runs after its first
    // task instead of after all of them; the tasks still run in queue order.
    ui_thread().set_turn_budget(std::chrono::microseconds(0));
    Journal journal;
    std::thread([&] {
        for (int k = 0; k < 20; ++k)
            ui_thread().enqueue_task([&journal, k] { journal.add(k); });
    }).join();
    std::optional<std::size_t> seen;
    // The queued connection posts the call behind the burst even though it is made on the UI
    // thread. It then notes how many tasks ran before its turn.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { seen = journal.size(); }, Qt::QueuedConnection);
    const bool done = pump_until([&] { return journal.size() == 20 && seen; });
    // The budget belongs to the shared queue, so it is set back before the ASSERT, which would
    // leave the function on failure.
    ui_thread().set_turn_budget(std::chrono::milliseconds(8));
    ASSERT_TRUE(done);
    EXPECT_EQ(*seen, 1u);
    std::vector<int> expected(20);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(journal.order, expected);
}

TEST_F(UiThread, RerouteRunsOnTheUiThreadAndDropsCallsForDestroyedObjects) {
    struct Row : QObject {
        std::vector<std::string> shown;
        void show(const std::string& text) {
            // On a worker, reroute posts the call and returns true, so show stops here. The posted
            // call enters show again on the UI thread, where reroute returns false and the text is
            // added. The text is captured by value because the caller's string may be gone by
            // then.
            if (toolkit::ui_thread().reroute(this, [this, text] { show(text); }))
                return;
            shown.push_back(text + (toolkit::ui_thread().on_ui_thread() ? "@ui" : "@worker"));
        }
    };
    Row row;
    row.show("direct");
    EXPECT_EQ(row.shown, std::vector<std::string>{"direct@ui"});
    std::thread([&] { row.show("posted"); }).join();
    ASSERT_TRUE(pump_until([&] { return row.shown.size() == 2; }));
    EXPECT_EQ(row.shown[1], "posted@ui");

    // The object goes away before its posted call runs: the call is dropped.
    auto* gone = new Row;
    std::atomic<int> ran{0};
    // The join makes sure that the call is posted while the object still exists; it is deleted
    // only afterwards.
    std::thread([&] { ui_thread().reroute(gone, [&] { ++ran; }); }).join();
    delete gone;
    bool marker = false;
    // The marker is queued behind the dropped call. Once it has run, that call has had its turn,
    // and a count of 0 means it was really dropped.
    std::thread([&] { ui_thread().enqueue_task([&] { marker = true; }); }).join();
    ASSERT_TRUE(pump_until([&] { return marker; }));
    EXPECT_EQ(ran, 0);
}
