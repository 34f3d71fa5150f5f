/*
 * Checks message pipes, named semaphores and named shared memory against the real objects of a
 * POSIX system, with both ends held by the same process. A creating handle is opened before the
 * one that joins it by name, and state passes between them only through the system object. Names
 * carry the process id, and the tests unlink what they made, since such objects outlive their
 * handles. The message encoding and the polling wait are checked without any system object.
 */
#include "platform/named_ipc.h"

#include <gtest/gtest.h>

#include <future>
#include <semaphore.h>
#include <thread>
#include <unistd.h>

using namespace platform;

namespace {
std::string unique_name(const std::string& base) {
    // The process id keeps test runs that happen at the same time from meeting in one object.
    return base + "_" + std::to_string(::getpid());
}
} // namespace

TEST(PipeMessage, HeaderIsFiveBytesAndTypeWrapsAt256) {
    EXPECT_EQ(encode_pipe_message(3, "").size(), 5u);
    // The type travels in one byte: 259 - 256 = 3. The header's 5 bytes and the payload's 3 make
    // 8.
    auto wire = encode_pipe_message(259, "abc");
    ASSERT_EQ(wire.size(), 8u);
    auto [length, type] = decode_pipe_header(wire);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(type, 3);
    EXPECT_EQ(wire.substr(5), "abc");
}

TEST(NamedPipe, MessagesCrossTheFifoAndCloseEndsAWaitingReceive) {
    const std::string name = unique_name("kolvrane_test_pipe");
    auto server = open_named_pipe(name, true);
    auto client = open_named_pipe(name, false);
    const std::string big(1000, 'x'); // many 128-byte chunks
    // Both messages are sent before anything is read, on the same thread, so their 1010 bytes have
    // to fit into the pipe's buffer.
    client->send(259, big);
    client->send(7, "");
    auto first = server->recv();
    EXPECT_EQ(first.type, 3);
    EXPECT_EQ(first.payload, big);
    auto second = server->recv();
    EXPECT_EQ(second.type, 7);
    EXPECT_EQ(second.payload, "");

    auto waiting = std::async(std::launch::async, [&] {
        try {
            server->recv();
            return std::string("returned a message");
        } catch (const NamedIpcError& e) {
            return std::string(e.what());
        }
    });
    // Still waiting after 150 ms: recv blocks on an empty pipe, so the close below really meets a
    // waiting reader.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
    server->close();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_NE(waiting.get().find("closed"), std::string::npos);
    EXPECT_THROW(server->send(1, "x"), NamedIpcError);
    ::unlink(("/tmp/" + name).c_str());
}

TEST(NamedSemaphore, CountsTimeOutsAndOverRelease) {
    // POSIX wants a leading slash in semaphore names. A leftover of the same name is unlinked
    // first, as exclusive creation would fail on it.
    const std::string name = "/" + unique_name("kolvrane_test_sem");
    ::sem_unlink(name.c_str());
    {
        auto sem = open_named_semaphore(name, true, 1, 1);
        EXPECT_EQ(sem->get(0.0), std::optional<bool>(true));
        // The count was 1 and is now 0, so the wait runs out and gives false. The second handle
        // sees the same 0.
        EXPECT_EQ(sem->get(0.05), std::optional<bool>(false));
        auto other = open_named_semaphore(name, false, 1, 1);
        EXPECT_EQ(other->get(0.0), std::optional<bool>(false));
        EXPECT_TRUE(sem->put());
        EXPECT_EQ(other->get(0.05), std::optional<bool>(true));
        EXPECT_TRUE(other->put());
        try {
            // The count is back at its maximum of 1 after the other handle's put, so one more
            // release must throw instead of raising it to 2.
            sem->put();
            ADD_FAILURE() << "released beyond the maximum";
        } catch (const NamedIpcError& e) {
            EXPECT_STREQ(e.what(), "released too many times");
        }
        try {
            open_named_semaphore(name, true, 1, 1);
            ADD_FAILURE();
        } catch (const NamedIpcError& e) {
            EXPECT_EQ(std::string(e.what()), "A semaphore named " + name + " already exists");
        }
    }
    ::sem_unlink(name.c_str());
    try {
        open_named_semaphore(name, false, 1, 1);
        ADD_FAILURE();
    } catch (const NamedIpcError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot find semaphore named " + name);
    }
}

TEST(NamedSemaphore, PolledWaitGrowsItsDelayUpTo20Milliseconds) {
    using namespace std::chrono;
    std::vector<steady_clock::duration> sleeps;
    int tries = 0;
    // The fourth try succeeds, so there are three sleeps, the first of zero length and the third
    // of 2 ms. The sleeper only records, and the test takes no real time.
    EXPECT_TRUE(
        polled_timed_wait([&] { return ++tries == 4; }, seconds(5), [&](auto d) { sleeps.push_back(d); }));
    ASSERT_EQ(sleeps.size(), 3u);
    EXPECT_EQ(sleeps[0], steady_clock::duration::zero());
    EXPECT_EQ(sleeps[2], milliseconds(2));

    sleeps.clear();
    // The condition never holds, so only the limit can end the wait. This sleeper really sleeps to
    // let the time pass.
    EXPECT_FALSE(polled_timed_wait([] { return false; }, milliseconds(60),
                                   [&](auto d) {
                                       sleeps.push_back(d);
                                       std::this_thread::sleep_for(d);
                                   }));
    for (auto d : sleeps)
        EXPECT_LE(d, milliseconds(20));
}

TEST(NamedSharedMem, SystemVCutsLongDataToKeepTheLastByte) {
    const std::string name = unique_name("kolvrane_test_shm");
    std::unique_ptr<NamedSharedMem> shm;
    try {
        shm = open_named_shared_mem(name, 4, true);
    } catch (const NamedIpcError& e) {
        GTEST_SKIP() << "no System V shared memory here: " << e.what();
    }
    shm->write(std::string(4, '\0'));
    // Ten characters meet a segment of 4 bytes: three are stored and the last byte stays zero.
    shm->write("0123456789");
    // The explicit length is needed, as a string built from the literal alone would end before the
    // zero byte.
    EXPECT_EQ(shm->read(), std::string("012\0", 4));
    ::unlink(("/tmp/" + name).c_str());
}

TEST(NamedSharedMem, PosixObjectFormRoundTrip) {
    const std::string name = unique_name("kolvrane_test_psm");
    {
        auto created = open_named_shared_mem(name, 16, true, SharedMemForm::PosixObject);
        created->write("hello");
        // Opened with size 0, the handle takes the size of the existing object: read returns all
        // 16 bytes, not just the five written.
        auto opened = open_named_shared_mem(name, 0, false, SharedMemForm::PosixObject);
        EXPECT_EQ(opened->read().substr(0, 5), "hello");
        EXPECT_EQ(opened->read().size(), 16u);
    }
    // Both handles are closed by the end of the block above. The name goes only with this call,
    // after which opening it must fail.
    remove_named_shared_mem(name);
    EXPECT_THROW(open_named_shared_mem(name, 0, false, SharedMemForm::PosixObject), NamedIpcError);
}
