// The length-prefixed frame over real loopback TCP: its bytes, reading in pieces, time-outs,
// broken connections and lengths that cannot be trusted.
#include "net/framing.h"
#include "net_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

using namespace net;
using net_test::connected_pair;

namespace {

std::string read_exactly(Socket& s, std::size_t n) {
    std::string out;
    char buffer[4096];
    while (out.size() < n) {
        const std::size_t got = s.receive(buffer, std::min(sizeof buffer, n - out.size()));
        if (got == 0)
            break;
        out.append(buffer, got);
    }
    return out;
}

void send_raw(Socket& s, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size())
        sent += s.send(bytes.data() + sent, bytes.size() - sent);
}

} // namespace

TEST(Framing, EmptyObjectFrameIsLengthSixThenPayload) {
    auto pair = connected_pair();
    ASSERT_TRUE(writefull(pair.client, "{}"));
    EXPECT_EQ(read_exactly(pair.server, 6), std::string("\x00\x00\x00\x06{}", 6));
    EXPECT_EQ(encode_frame(""), std::string("\x00\x00\x00\x04", 4));
}

TEST(Framing, RoundTripsLargePayloadsAndBackToBackFrames) {
    auto pair = connected_pair();
    std::string big(100000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    // Both frames in one write: the reader must stop exactly at the first frame's end.
    send_raw(pair.client, encode_frame(big) + encode_frame("second"));
    EXPECT_EQ(readfull(pair.server), big);
    EXPECT_EQ(readfull(pair.server), "second");
    ASSERT_TRUE(writefull(pair.client, ""));
    EXPECT_EQ(readfull(pair.server), "");
}

TEST(Framing, TimeoutCallbackDecidesWhetherReadingGoesOn) {
    auto pair = connected_pair();
    pair.server.set_timeout(0.01);

    int calls = 0;
    EXPECT_THROW(readfull(pair.server,
                          [&] {
                              ++calls;
                              return false;
                          }),
                 ReadStopped);
    EXPECT_EQ(calls, 1);

    // Answering true keeps waiting through time-outs until the frame arrives.
    std::atomic<int> timeouts{0};
    std::thread writer([&] {
        net_test::wait_until([&] { return timeouts >= 3; });
        writefull(pair.client, "late");
    });
    EXPECT_EQ(readfull(pair.server,
                       [&] {
                           ++timeouts;
                           return true;
                       }),
              "late");
    writer.join();
    EXPECT_GE(timeouts.load(), 3);
}

TEST(Framing, PeerClosingMidFrameIsConnectionBroken) {
    auto pair = connected_pair();
    send_raw(pair.client, std::string("\x00\x00\x00\x10", 4) + "abc"); // 12 bytes announced, 3 sent
    pair.client.close();
    try {
        readfull(pair.server);
        FAIL() << "no error";
    } catch (const ConnectionBroken& e) {
        EXPECT_STREQ(e.what(), "net::framing: socket connection broken");
    }
}

TEST(Framing, UntrustworthyLengthsAreRefused) {
    struct Case {
        std::string header;
        const char* why;
    } cases[] = {
        {std::string("\x00\x00\x00\x00", 4), "zero"},     {std::string("\x00\x00\x00\x03", 4), "below 4"},
        {std::string("\xff\xff\xff\xff", 4), "negative"}, {std::string("\x01\x00\x00\x01", 4), "16 MiB + 1"},
        {std::string("\x7f\xff\xff\xff", 4), "2 GiB"},
    };
    for (const auto& c : cases) {
        auto pair = connected_pair();
        send_raw(pair.client, c.header);
        EXPECT_THROW(readfull(pair.server), FrameError) << c.why;
    }
    EXPECT_NO_THROW(check_frame_length(kMaxFrameSize));
    EXPECT_NO_THROW(check_frame_length(4));
}

TEST(Framing, WritingRefusesOversizeAndFailsOnDeadPeer) {
    auto pair = connected_pair();
    const std::string huge(static_cast<std::size_t>(kMaxFrameSize), 'x'); // + 4 bytes of length
    EXPECT_FALSE(writefull(pair.client, huge));

    pair.server.close();
    // The first writes may still be buffered; a closed peer fails the writer soon after.
    EXPECT_THROW(
        {
            for (int i = 0; i < 1000; ++i)
                writefull(pair.client, std::string(65536, 'y'));
        },
        SocketError);
}

TEST(Framing, WriteToAPeerThatStopsReadingEndsAtTheStallLimit) {
    auto pair = connected_pair();
    pair.server.set_receive_buffer(64 * 1024);
    pair.client.set_timeout(0.05);
    // Larger than what the two socket buffers take, so the write has to wait for the reader.
    const std::string big(12 * 1024 * 1024, 'z');
    std::atomic<bool> done{false};
    bool stalled = false;
    std::thread writer([&] {
        try {
            writefull(pair.client, big, 0.2);
        } catch (const WriteStalled&) {
            stalled = true;
        } catch (const SocketError&) {
        }
        done = true;
    });
    const bool ended = net_test::wait_until([&] { return done.load(); }, 10);
    if (!ended)
        pair.server.close(); // unread data: the reset lets an unbounded writer go
    writer.join();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(stalled);
}

// The piecewise reader: frames split anywhere and several in one receive come out whole and in
// order, whoever calls next; bad lengths, a frame overdue and the peer closing are errors.
TEST(FrameReader, TakesFramesSplitAnywhereAndKeepsWhatCameBetweenCalls) {
    auto pair = connected_pair();
    pair.server.set_timeout(5.0);
    FrameReader reader(5.0);
    const std::string stream =
        encode_frame("first") + encode_frame("") + encode_frame(std::string(40000, 'x'));
    std::vector<std::string> got;
    // Split inside the first length field, inside a payload, and with two frames in one piece.
    std::size_t at = 0;
    for (const std::size_t cut : {2u, 7u, 20u, 30000u}) {
        send_raw(pair.client, stream.substr(at, cut - at));
        at = cut;
        while (pair.server.wait_readable(0.05)) {
            reader.receive(pair.server);
            while (auto payload = reader.next())
                got.push_back(*payload);
        }
    }
    send_raw(pair.client, stream.substr(30000));
    while (got.size() < 3 && pair.server.wait_readable(5)) {
        reader.receive(pair.server);
        while (auto payload = reader.next())
            got.push_back(*payload);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"first", "", std::string(40000, 'x')}));
    EXPECT_NO_THROW(reader.check_limit());

    pair.client.close();
    ASSERT_TRUE(pair.server.wait_readable(5));
    EXPECT_THROW(reader.receive(pair.server), ConnectionBroken);
}

TEST(FrameReader, RefusesBadLengthsAndFramesNotWholeInTime) {
    {
        auto pair = connected_pair();
        FrameReader reader;
        send_raw(pair.client, std::string("\x00\x00\x00\x02xx", 6));
        ASSERT_TRUE(pair.server.wait_readable(5));
        reader.receive(pair.server);
        EXPECT_THROW(reader.next(), FrameError);
    }
    auto pair = connected_pair();
    FrameReader reader(0.05);
    send_raw(pair.client, std::string("\x00\x00\x00\x10", 4) + "abc");
    ASSERT_TRUE(pair.server.wait_readable(5));
    reader.receive(pair.server);
    EXPECT_EQ(reader.next(), std::nullopt);
    EXPECT_TRUE(net_test::wait_until([&] {
        try {
            reader.check_limit();
            return false;
        } catch (const FrameError& e) {
            return std::string(e.what()).find("frame not complete within") != std::string::npos;
        }
    }));
}
