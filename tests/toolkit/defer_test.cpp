/*
 * Checks work passed between threads through named channels, and threads that repeat a target
 * until stopped. Work sent to a channel waits in its queue until some thread processes that
 * channel, either the test itself or a Server running beside it. The sender may go on at once or
 * wait for a DeferResult with the value or the failure text. The LoopThread tests cover stopping,
 * pausing, a failing target and daemon threads, mostly through the captured log.
 */
#include "toolkit/defer.h"
#include "toolkit/loop_thread.h"
#include "toolkit_support.h"

#include "frame/threads.h"

#include <atomic>
#include <thread>

using namespace toolkit;
using toolkit_test::wait_until;

namespace {
class Defer : public toolkit_test::LogCapture {};

// Serves one channel on its own thread until stopped.
class Server {
public:
    // The thread starts in the body, after m_stop is initialised, since it reads both members.
    // Register the channel before making a Server for it.
    explicit Server(std::string name) : m_name(std::move(name)) {
        m_thread = std::thread([this] {
            // The limit of 0.01 s makes the wait return regularly, so m_stop is noticed even when
            // no work arrives.
            while (!m_stop)
                process_defer_work(m_name, true, 0.01);
        });
    }
    // The thread uses the members, so it has to end before they are destroyed.
    ~Server() {
        m_stop = true;
        m_thread.join();
    }

private:
    std::string m_name;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
} // namespace

TEST_F(Defer, ChannelsAreLookedUpByNameAndUnknownNamesFail) {
    auto channel = register_defer_channel("alpha");
    EXPECT_EQ(get_defer_channel("alpha"), channel);
    EXPECT_THROW(get_defer_channel("never"), frame::LookupError);
    EXPECT_THROW(send_work("never", [] {})(), frame::LookupError);
    EXPECT_THROW(send_work_wait_result("never", [] { return 1; })(), frame::LookupError);

    // Registering again replaces the queue: the old one no longer receives.
    auto again = register_defer_channel("alpha");
    get_defer_channel("alpha")->put("done");
    EXPECT_TRUE(channel->empty());
    EXPECT_EQ(again->get_as<std::string>(false), std::optional<std::string>("done"));
}

TEST_F(Defer, ProcessingAnEmptyChannelWithoutBlockingReturnsAtOnce) {
    register_defer_channel("empty");
    // False means that no work was found. An empty queue is not an error, so nothing is logged.
    EXPECT_FALSE(process_defer_work("empty", false));
    EXPECT_FALSE(process_defer_work("empty", true, 0.0));
    EXPECT_EQ(count('E'), 0);
}

TEST_F(Defer, WaitResultCarriesTheResultOrTheFailure) {
    register_defer_channel("calc");
    // The sender waits for the answer, so another thread must serve the channel; a test serving it
    // itself would never get that far.
    Server server("calc");
    auto twice = send_work_wait_result("calc", [](int v) { return 2 * v; });
    DeferResult ok = twice(21);
    EXPECT_TRUE(ok.exception.empty());
    EXPECT_EQ(ok.get<int>(), 42);

    // The exception does not cross to the caller: it arrives as text, with no result beside it.
    auto failing = send_work_wait_result("calc", []() -> int { throw frame::KolvraneError("calc boom"); });
    DeferResult bad = failing();
    EXPECT_FALSE(bad.result.has_value());
    EXPECT_EQ(bad.exception.rfind("Failed", 0), 0u);
    EXPECT_NE(bad.exception.find("calc boom"), std::string::npos);
    EXPECT_NE(bad.exception.find("Traceback"), std::string::npos);
}

TEST_F(Defer, SendWorkReturnsAtOnceAndItsFailureIsLogged) {
    register_defer_channel("fire");
    std::atomic<int> sum{0};
    send_work("fire", [&](int v) { sum += v; })(5);
    send_work("fire", [] { throw std::runtime_error("fire boom"); })();
    EXPECT_EQ(sum, 0); // nothing runs until the channel is served
    EXPECT_TRUE(process_defer_work("fire", false));
    // One call handles one piece of work. A failing one still counts as processed and its
    // exception stays inside, so the channel can go on being served.
    EXPECT_TRUE(process_defer_work("fire", false));
    EXPECT_EQ(sum, 5);
    EXPECT_EQ(count('E', "fire boom"), 1);
}

TEST_F(Defer, AnswerHandedOverToAWaitingWorker) {
    // The UI side's buttons put the answer; the worker polls with a short limit so that it
    // could notice a request to stop.
    auto channel = register_defer_channel("_lui_defer");
    std::optional<bool> answer;
    std::thread worker([&] {
        auto ch = get_defer_channel("_lui_defer");
        // A poll that runs out of time gives an empty optional and the loop goes on. An answer of
        // false would end it too, because the test is for a value and not for true.
        while (!answer)
            answer = ch->get_as<bool>(true, 0.01);
    });
    channel->put(true);
    worker.join();
    // Read after the join, so the worker's write needs no lock.
    EXPECT_EQ(answer, std::optional<bool>(true));
}

TEST_F(Defer, LoopThreadRunsRoundsUntilStoppedAndLogsItsLoop) {
    std::atomic<int> rounds{0};
    LoopThread loop([&] { ++rounds; }, "Counter", 0.0);
    loop.start();
    ASSERT_TRUE(wait_until([&] { return rounds > 3; }));
    loop.stop();
    ASSERT_TRUE(loop.join(std::nullopt));
    // Taken once the thread has ended, so the count can no longer move.
    const int at_end = rounds;
    EXPECT_FALSE(loop.is_alive());
    EXPECT_EQ(rounds, at_end);
    EXPECT_EQ(count('D', "Start of loop: <LoopThread(Counter"), 1);
    EXPECT_EQ(count('D', "End of loop: <LoopThread(Counter"), 1);
}

TEST_F(Defer, StopCutsALongPauseShortAndCallsTheTargetAtMostOnceMore) {
    std::atomic<int> rounds{0};
    LoopThread loop([&] { ++rounds; }, {}, 1000.0);
    EXPECT_EQ(loop.name().rfind("LoopThread #", 0), 0u);
    loop.start();
    // Waits for the first round, so that the stop below meets the pause of 1000 s. Unless stop()
    // interrupts it, the join with its limit of 10 s would fail.
    ASSERT_TRUE(wait_until([&] { return rounds == 1; }));
    EXPECT_FALSE(loop.join()); // default limit 0.1 s: still pausing
    loop.stop();
    EXPECT_TRUE(loop.join(10.0));
    EXPECT_LE(rounds, 2);
}

// An exception from the target ends the thread after one round. It is logged once as an error, and
// the usual end message is left out.
TEST_F(Defer, FailingTargetEndsTheLoopThread) {
    std::atomic<int> rounds{0};
    LoopThread loop([&] {
        ++rounds;
        throw frame::KolvraneError("round boom");
    });
    loop.start();
    EXPECT_TRUE(loop.join(10.0));
    EXPECT_EQ(rounds, 1);
    EXPECT_EQ(count('E', "round boom"), 1);
    EXPECT_EQ(count('D', "End of loop"), 0);
}

TEST_F(Defer, DaemonLoopThreadIsLeftRunningWhenItsObjectGoesAway) {
    // Declared outside the block because the daemon thread still reads it after the LoopThread
    // object is gone.
    std::atomic<bool> release{false};
    {
        LoopThread loop([&] {
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        loop.set_daemon(true);
        loop.start();
    } // must not wait for the round in progress
    release = true;
    // Waits until the thread has really ended; otherwise it could read release after this test has
    // returned.
    EXPECT_TRUE(wait_until([&] {
        for (const auto& t : frame::live_threads())
            if (t.name.rfind("LoopThread #", 0) == 0)
                return false;
        return true;
    }));
}
