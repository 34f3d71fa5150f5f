/*
 * Checks that one identifier can be held by a single running instance, in the pipe form and in the
 * Windows semaphore form. The pipe form runs against real FIFOs in /tmp: an echo server answers
 * requests, and a reply is what proves that an instance is alive. The semaphore form runs against
 * an in-memory fake handed in through an opener. Identifiers of the pipe tests carry the process
 * id, and those tests unlink their FIFOs at the end because the names outlive the process.
 */
#include "frame/log.h"
#include "frame/single_instance.h"
#include "support/settings_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace frame;

namespace {

// The process id keeps two test runs on one machine from talking to each other's pipes.
std::string unique_id(const std::string& base) {
    return base + std::to_string(::getpid()) + "_";
}

// Sends one request on the identifier's pipes and waits briefly for a reply.
std::optional<std::string> ask(const std::string& id, const std::string& request) {
    // The pipes are named from the server's side: the request goes into "in" and the reply comes
    // from "out".
    auto in = platform::open_named_pipe(echo_pipe_in(id), false);
    auto out = platform::open_named_pipe(echo_pipe_out(id), false);
    in->send(ECHO_CMD_TYPE, request);
    std::optional<std::string> reply;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // No reply within half a second counts as none.
    std::thread timer([&] {
        // recv has no time limit of its own, so this thread closes the pipe after 500 ms; recv
        // then throws, and the catch below leaves the reply empty.
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return done; }))
            out->close();
    });
    try {
        reply = out->recv().payload;
    } catch (const platform::NamedIpcError&) {
    }
    {
        // Setting done under the lock means the timer sees it even if the reply came before its
        // wait began. The join has to stay, because the thread uses locals of this function by
        // reference.
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_all();
    timer.join();
    return reply;
}

// Windows semaphores as the Windows logic sees them: created once, shared by name.
struct FakeSemaphores {
    // Handles opened under one name share a single State, so a count taken through one is missing
    // for the others.
    struct State {
        int count;
        int max;
    };
    // Entries stay until the fake is destroyed, since close on a handle does nothing. A mark
    // therefore outlasts the call that took it.
    std::map<std::string, std::shared_ptr<State>> objects;

    struct Sem : platform::NamedSemaphore {
        std::shared_ptr<State> state;
        // The wait limit is ignored: with no count left it throws at once, as if the time had run
        // out.
        std::optional<bool> get(std::optional<double>) override {
            if (state->count == 0)
                throw platform::NamedSemaphoreException("Timed out");
            --state->count;
            return true;
        }
        // At the maximum the count is left alone and false is returned, so releasing twice cannot
        // create a second free place.
        bool put() override {
            if (state->count >= state->max)
                return false;
            ++state->count;
            return true;
        }
        void close() override {}
    };

    SemaphoreOpener opener() {
        // The initial count and the maximum matter only when the name is new; later opens find the
        // count as it is. An unknown name without create fails with code 2, file not found. The
        // opener keeps a pointer to the fake, which must outlive it.
        return [this](const std::string& name, bool create, unsigned initial, unsigned max, bool) {
            auto it = objects.find(name);
            if (it == objects.end()) {
                if (!create)
                    throw platform::NamedIpcError("[WinError 2] The system cannot find the file specified.",
                                                  2);
                it = objects.emplace(name, std::make_shared<State>(State{int(initial), int(max)})).first;
            }
            auto sem = std::make_unique<Sem>();
            sem->state = it->second;
            return std::unique_ptr<platform::NamedSemaphore>(std::move(sem));
        };
    }
};

} // namespace

TEST(EchoServer, AnswersTheFirstParameterAndSurvivesBadRequests) {
    testsupport::FreshSettings s;
    const auto log = testsupport::test_path("log.txt");
    KolvraneLogger::open(log.string());
    const std::string id = unique_id("_KOL_TEST_ECHO_");
    EchoServer server(id);
    server.start();
    EXPECT_EQ(ask(id, "echo a b c"), std::optional<std::string>("a"));
    // An unknown command and an echo without a parameter both get no reply. The good request after
    // them shows that the server is still serving.
    EXPECT_EQ(ask(id, "nonsense x y"), std::nullopt);
    EXPECT_EQ(ask(id, "echo"), std::nullopt);
    EXPECT_EQ(ask(id, "echo again"), std::optional<std::string>("again"));
    EXPECT_TRUE(echo_srv_is_running(id));
    server.stop();
    // stop only asks the server to end, so wait must confirm it before the liveness check can be
    // expected to fail.
    EXPECT_TRUE(server.wait(std::chrono::seconds(5)));
    EXPECT_FALSE(echo_srv_is_running(id, 0.2));

    std::string text = testsupport::read_file(log);
    // The logged line is the command, a space and the parameters. An unknown command is logged as
    // blank, which gives two spaces before "x y"; a bare "echo" leaves a space at the end.
    EXPECT_NE(text.find("] EchoServer handler:  x y\n"), std::string::npos);
    EXPECT_NE(text.find("unknown echo server command: nonsense"), std::string::npos);
    EXPECT_NE(text.find("] EchoServer handler: echo \n"), std::string::npos);
    for (const char* suffix : {"_IN_*&#$", "_OUT_*&#$"})
        ::unlink(("/tmp/" + id + suffix).c_str());
}

TEST(EchoServer, JunkInThePipeIsDroppedAndServingGoesOn) {
    testsupport::FreshSettings s;
    KolvraneLogger::open(testsupport::test_path("log.txt").string());
    const std::string id = unique_id("_KOL_TEST_JUNK_");
    EchoServer server(id);
    server.start();
    const std::string fifo = "/tmp/" + echo_pipe_in(id);
    for (std::string junk : {std::string("\xff\xff\xff\x7f\x03garbage"), std::string("ab")}) {
        // Opening a FIFO for writing with O_NONBLOCK fails when nobody reads it, so a valid
        // descriptor proves that the server holds the other end, and the test cannot hang here.
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
        ::close(fd);
        bool served = false;
        // A request may be lost together with the junk, so up to eight are sent, each waiting
        // about half a second at most.
        for (int attempt = 0; attempt < 8 && !served; ++attempt)
            served = ask(id, "echo ok") == std::optional<std::string>("ok");
        EXPECT_TRUE(served) << "after junk of " << junk.size() << " bytes";
    }
    server.stop();
    for (const char* suffix : {"_IN_*&#$", "_OUT_*&#$"})
        ::unlink(("/tmp/" + id + suffix).c_str());
}

TEST(SingleInstance, EchoFormTakesTheMarkOnceAndStalePipesDoNotCount) {
    const std::string id = unique_id("_KOL_TEST_MARK_");
    // Stale FIFOs left in /tmp by an earlier run.
    platform::open_named_pipe(echo_pipe_in(id), false);
    platform::open_named_pipe(echo_pipe_out(id), false);
    // check_sem only looks, while already_running also takes the mark when it is free. That is why
    // the first already_running returns false and the checks after it return true.
    EXPECT_FALSE(check_sem(id));
    EXPECT_FALSE(already_running(id));
    EXPECT_TRUE(check_sem(id));
    EXPECT_TRUE(already_running(id));
    del_sem(id); // nothing on Linux: the server runs until exit
    EXPECT_TRUE(check_sem(id));
    for (const char* suffix : {"_IN_*&#$", "_OUT_*&#$"})
        ::unlink(("/tmp/" + id + suffix).c_str());
}

TEST(SingleInstance, SemaphoreFormHoldsTheOnlyCountUntilReleased) {
    FakeSemaphores system;
    const std::string id = "_KOL_LAUNCHER_SEM_";
    // The count goes from 1 to 0 when the first start takes it, back to 1 on release, and stays 1
    // on the second release because that is the maximum. The last call can then take it again.
    EXPECT_FALSE(check_sem_with_semaphore(id, system.opener()));
    EXPECT_FALSE(already_running_with_semaphore(id, system.opener()));
    EXPECT_TRUE(check_sem_with_semaphore(id, system.opener()));
    EXPECT_TRUE(already_running_with_semaphore(id, system.opener()));
    del_sem_with_semaphore(id, system.opener());
    EXPECT_EQ(system.objects[id]->count, 1);
    del_sem_with_semaphore(id, system.opener()); // beyond the maximum: no effect
    EXPECT_EQ(system.objects[id]->count, 1);
    EXPECT_FALSE(already_running_with_semaphore(id, system.opener()));
}

TEST(SingleInstance, TwoStartsAtTheSameMomentTakeTheMarkOnce) {
    const std::string id = unique_id("_KOL_TEST_RACE_");
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    bool running[2] = {};
    std::thread starts[2];
    for (int k = 0; k < 2; ++k)
        starts[k] = std::thread([&, k] {
            // Each thread reports in and then spins, so that neither calls already_running before
            // both exist. Without this the first could finish before the second starts, and
            // nothing would race.
            ++ready;
            while (!go)
                std::this_thread::yield();
            running[k] = already_running(id);
        });
    while (ready < 2)
        std::this_thread::yield();
    go = true;
    for (auto& t : starts)
        t.join();
    // Each thread writes its own element, and the joins above make both results visible here.
    EXPECT_NE(running[0], running[1]) << "exactly one start takes the mark";
    EXPECT_TRUE(check_sem(id));
    for (const char* suffix : {"_IN_*&#$", "_OUT_*&#$", "_LOCK"})
        ::unlink(("/tmp/" + id + suffix).c_str());
}
