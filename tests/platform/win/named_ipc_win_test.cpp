// Named objects on Windows: the single-instance mark (a semaphore of one count) across
// processes, mutexes, the message pipes, shared memory and the file lock.
#include "platform/named_ipc.h"
#include "win_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

using namespace wintest;
using platform::NamedIpcError;
using platform::NamedSemaphoreException;

namespace {

// Runs `work` on a thread of its own; the future tells whether and how it ended. The thread is
// left behind when it hangs, so that a fault shows as a failed wait and not as a hung program.
template <class F> auto on_thread(F work) {
    using R = decltype(work());
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    std::thread([promise, work]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                work();
                promise->set_value();
            } else {
                promise->set_value(work());
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    }).detach();
    return future;
}

bool pipe_exists(const std::string& name) {
    const std::wstring path = L"\\\\.\\pipe\\" + widen(name);
    return WaitNamedPipeW(path.c_str(), 1) || GetLastError() == ERROR_SEM_TIMEOUT;
}

// A raw client of a pipe, for bytes that no well-behaved sender writes.
HANDLE raw_client(const std::string& name) {
    const std::wstring path = L"\\\\.\\pipe\\" + widen(name);
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

} // namespace

TEST(SingleInstanceMark, HeldByOneProcessIsSeenByASecondAndGoesWithTheHolder) {
    const std::string name = unique_name("KolvraneMark");
    Event ready(unique_name("ready")), go(unique_name("go"));
    auto holder = start_child(
        {{kChildMode, "hold-mark"}, {kChildName, name}, {kChildReady, ready.name()}, {kChildGo, go.name()}});
    ASSERT_TRUE(holder->process);
    ASSERT_TRUE(ready.wait(10000));
    {
        // A second start opens the same mark and finds its count taken.
        auto second = platform::open_named_semaphore(name, true, 1, 1);
        EXPECT_THROW(second->get(0.1), NamedSemaphoreException);
        // A check only opens it.
        EXPECT_NO_THROW(platform::open_named_semaphore(name, false, 1, 1));
        // Without the right to release, no other process gives the holder's count away.
        EXPECT_FALSE(platform::open_named_semaphore(name, false, 1, 1, false)->put());
    }
    go.set();
    EXPECT_EQ(holder->wait(10000), DWORD(0));
    // The holder ended without giving the count back: the system dropped the mark with it.
    EXPECT_THROW(platform::open_named_semaphore(name, false, 1, 1), NamedIpcError);
    auto next = platform::open_named_semaphore(name, true, 1, 1);
    EXPECT_EQ(next->get(0.0), true);
}

TEST(SingleInstanceMark, GivenUpEarlyByAHandleWithTheReleaseRight) {
    const std::string name = unique_name("KolvraneMark");
    auto holder = platform::open_named_semaphore(name, true, 1, 1);
    ASSERT_EQ(holder->get(0.0), true);
    auto releaser = platform::open_named_semaphore(name, false, 1, 1, true);
    EXPECT_TRUE(releaser->put());
    EXPECT_FALSE(releaser->put()) << "beyond the maximum count";
    auto next = platform::open_named_semaphore(name, true, 1, 1);
    EXPECT_EQ(next->get(1.0), true);
}

TEST(NamedMutex, OwnedByOneThreadUntilReleasedOrAbandoned) {
    const std::string name = unique_name("KolvraneMutex");
    auto owner = platform::open_named_mutex(name, true);
    EXPECT_TRUE(owner->acquired);
    EXPECT_FALSE(on_thread([&] { return platform::open_named_mutex(name, false)->acquire(0.05); }).get());
    owner->release();
    EXPECT_FALSE(owner->acquired);
    // A thread that ends while owning it leaves it abandoned, which counts as owned for the next.
    on_thread([&] { EXPECT_TRUE(platform::open_named_mutex(name, false)->acquire(0.0)); }).get();
    auto next = platform::open_named_mutex(name, false);
    EXPECT_TRUE(next->acquire(1.0));
    next->release();
}

TEST(NamedPipe, CarriesTypedMessagesBothWays) {
    const std::string name = unique_name("KolvranePipe");
    auto server = platform::open_named_pipe(name, true);
    const std::string big(200000, 'x'); // several reads of the pipe's buffer
    auto served = on_thread([&] {
        std::vector<platform::PipeMessage> got;
        for (int k = 0; k < 3; ++k)
            got.push_back(server->recv());
        server->send(3, "reply");
        return got;
    });
    ASSERT_TRUE(wait_until([&] { return pipe_exists(name); }));
    auto client = platform::open_named_pipe(name, false);
    client->send(3, "echo rnd123");
    client->send(256 + 7, "");
    client->send(1, big);
    const auto reply = client->recv();
    EXPECT_EQ(reply.type, 3);
    EXPECT_EQ(reply.payload, "reply");
    ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto got = served.get();
    EXPECT_EQ(got[0].type, 3);
    EXPECT_EQ(got[0].payload, "echo rnd123");
    EXPECT_EQ(got[1].type, 7) << "the type travels modulo 256";
    EXPECT_EQ(got[1].payload, "");
    EXPECT_EQ(got[2].payload, big);
}

TEST(NamedPipe, CloseFromAnotherThreadEndsAWaitingReceive) {
    // A server still waiting for its first client (the echo server at its stop).
    const std::string name = unique_name("KolvranePipe");
    auto server = platform::open_named_pipe(name, true);
    auto waiting = on_thread([&] { server->recv(); });
    ASSERT_TRUE(wait_until([&] { return pipe_exists(name); }));
    server->close();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_THROW(waiting.get(), NamedIpcError);

    // A client waiting for a reply that never comes (the probe's timer).
    const std::string other = unique_name("KolvranePipe");
    auto silent = platform::open_named_pipe(other, true);
    auto accepted = on_thread([&] { silent->recv(); });
    ASSERT_TRUE(wait_until([&] { return pipe_exists(other); }));
    auto client = platform::open_named_pipe(other, false);
    client->send(3, "echo 1");
    ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto reply = on_thread([&] { client->recv(); });
    Sleep(20); // let the receive begin its wait; it must end either way
    client->close();
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_THROW(reply.get(), NamedIpcError);
}

TEST(NamedPipe, AMessageCutShortByItsSenderIsAnErrorAndNoMessage) {
    const std::string name = unique_name("KolvranePipe");
    auto server = platform::open_named_pipe(name, true);
    auto received = on_thread([&] { return server->recv(); });
    ASSERT_TRUE(wait_until([&] { return pipe_exists(name); }));
    HANDLE raw = raw_client(name);
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    const std::string whole = platform::encode_pipe_message(3, "0123456789");
    DWORD written = 0;
    WriteFile(raw, whole.data(), 8, &written, nullptr); // header and three of ten bytes
    CloseHandle(raw);
    ASSERT_EQ(received.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_THROW(received.get(), NamedIpcError);
}

TEST(NamedPipe, JunkAndStalledMessagesAreDroppedAndTheServerGoesOn) {
    const std::string name = unique_name("KolvranePipe");
    auto server = platform::open_named_pipe(name, true);
    server->set_stall_timeout(0.2);

    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::uint32_t huge = platform::kMaxPipeMessage + 1;
    std::string oversized(platform::kPipeHeaderSize, '\0');
    std::memcpy(oversized.data(), &huge, 4);
    const Case cases[] = {
        {"a length beyond the limit", oversized + "abc"},
        {"a message that stops half-way with its sender still there",
         platform::encode_pipe_message(3, "0123456789").substr(0, 8)},
    };
    for (const auto& c : cases) {
        auto received = on_thread([&] { return server->recv(); });
        ASSERT_TRUE(wait_until([&] { return pipe_exists(name); })) << c.what;
        HANDLE raw = raw_client(name);
        ASSERT_NE(raw, INVALID_HANDLE_VALUE) << c.what;
        DWORD written = 0;
        WriteFile(raw, c.bytes.data(), static_cast<DWORD>(c.bytes.size()), &written, nullptr);
        ASSERT_EQ(received.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.what;
        EXPECT_THROW(received.get(), NamedIpcError) << c.what;
        CloseHandle(raw);
    }
    // The next client is served as usual.
    auto received = on_thread([&] { return server->recv(); });
    ASSERT_TRUE(wait_until([&] { return pipe_exists(name); }));
    platform::open_named_pipe(name, false)->send(3, "echo again");
    ASSERT_EQ(received.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(received.get().payload, "echo again");
}

TEST(NamedSharedMem, TwoHandlesOfOneNameShareTheBytes) {
    const std::string name = unique_name("KolvraneShm");
    auto writer = platform::open_named_shared_mem(name, 16, true);
    auto reader = platform::open_named_shared_mem(name, 16, false);
    writer->write("hello");
    EXPECT_EQ(reader->read().substr(0, 5), "hello");
    writer->write(std::string(40, 'z')); // cut to the size
    EXPECT_EQ(reader->read(), std::string(16, 'z'));
}

TEST(NamedFileLock, ExclusiveUntilTheHolderGoes) {
    const std::string name = unique_name("KolvraneLock");
    auto first = platform::lock_named_file(name, 1.0);
    ASSERT_TRUE(first);
    EXPECT_FALSE(on_thread([&] { return platform::lock_named_file(name, 0.05) != nullptr; }).get());
    first.reset();
    EXPECT_TRUE(platform::lock_named_file(name, 1.0));
}
