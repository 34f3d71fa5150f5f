// Winsock behind the socket seam, on loopback only: a connected pair, WSAPoll time-outs, a
// closed and a refused peer, datagrams, address text, and the TCP probe.
#include "platform/socket_api.h"
#include "platform/tcp_probe.h"
#include "win_test_support.h"

#include <gtest/gtest.h>

#include <iphlpapi.h>

using namespace platform;

namespace {

SocketAddress loopback(std::uint16_t port = 0) {
    auto a = *parse_ip("127.0.0.1");
    a.port = port;
    return a;
}

struct Pair {
    SocketHandle listener = kInvalidSocket, client = kInvalidSocket, server = kInvalidSocket;
    std::uint16_t port = 0;
    ~Pair() {
        for (auto h : {listener, client, server})
            socket_close(h);
    }
};

// A listener on a port the system picks, a client connected to it and the accepted end.
void connect_pair(Pair& p) {
    p.listener = static_cast<SocketHandle>(socket_open(AddressFamily::V4, SocketKind::Stream).value);
    ASSERT_TRUE(socket_set_reuse(p.listener, ReuseMode::Listener).ok());
    ASSERT_TRUE(socket_bind(p.listener, loopback()).ok());
    ASSERT_TRUE(socket_listen(p.listener, 4).ok());
    SocketAddress bound;
    ASSERT_TRUE(socket_local_address(p.listener, &bound).ok());
    p.port = bound.port;
    p.client = static_cast<SocketHandle>(socket_open(AddressFamily::V4, SocketKind::Stream).value);
    ASSERT_TRUE(socket_connect(p.client, loopback(p.port)).ok());
    SocketAddress peer;
    const auto accepted = socket_accept(p.listener, &peer);
    ASSERT_TRUE(accepted.ok());
    p.server = static_cast<SocketHandle>(accepted.value);
    EXPECT_EQ(format_ip(peer), "127.0.0.1");
}

PollItem reading(SocketHandle h) {
    PollItem item;
    item.handle = h;
    item.want_read = true;
    return item;
}

} // namespace

TEST(WinsockPair, PollTimesOutThenSeesDataThenTheClosedPeer) {
    Pair p;
    connect_pair(p);
    std::vector<PollItem> items{reading(p.server)};
    auto r = socket_poll(items, 50);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, 0) << "nothing sent yet: the wait runs out";
    EXPECT_FALSE(items[0].readable);

    ASSERT_EQ(socket_send(p.client, "ping", 4).value, 4);
    items = {reading(p.server)};
    r = socket_poll(items, 5000);
    EXPECT_EQ(r.value, 1);
    EXPECT_TRUE(items[0].readable);
    char buffer[16] = {};
    EXPECT_EQ(socket_receive(p.server, buffer, sizeof buffer).value, 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");

    // Nothing more to read on a non-blocking socket: would block, not an error.
    ASSERT_TRUE(socket_set_nonblocking(p.server, true).ok());
    EXPECT_EQ(socket_receive(p.server, buffer, sizeof buffer).status, SocketStatus::WouldBlock);

    socket_close(p.client);
    p.client = kInvalidSocket;
    items = {reading(p.server)};
    r = socket_poll(items, 5000);
    EXPECT_EQ(r.value, 1);
    EXPECT_TRUE(items[0].readable) << "a closed peer wakes the reader";
    const auto end = socket_receive(p.server, buffer, sizeof buffer);
    EXPECT_TRUE(end.ok());
    EXPECT_EQ(end.value, 0) << "and reads as the end";
}

TEST(WinsockPair, WritingToAResetPeerFailsAsADisconnect) {
    Pair p;
    connect_pair(p);
    // An abortive close resets the connection.
    linger hard{1, 0};
    setsockopt(static_cast<SOCKET>(p.client), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
               sizeof hard);
    socket_close(p.client);
    p.client = kInvalidSocket;
    SocketResult r;
    ASSERT_TRUE(wintest::wait_until([&] {
        r = socket_send(p.server, "x", 1);
        return !r.ok();
    }));
    EXPECT_EQ(r.status, SocketStatus::Failed);
    EXPECT_TRUE(socket_error_is_disconnect(r.code)) << socket_error_text(r.code);
}

TEST(WinsockPair, AShutDownWriteSideReadsAsTheEndWhileTheOtherWayStaysOpen) {
    Pair p;
    connect_pair(p);
    ASSERT_TRUE(socket_shutdown(p.client, ShutdownHow::Write).ok());
    std::vector<PollItem> items{reading(p.server)};
    ASSERT_EQ(socket_poll(items, 5000).value, 1);
    char buffer[8];
    EXPECT_EQ(socket_receive(p.server, buffer, sizeof buffer).value, 0);
    EXPECT_EQ(socket_send(p.server, "back", 4).value, 4);
    items = {reading(p.client)};
    ASSERT_EQ(socket_poll(items, 5000).value, 1);
    EXPECT_EQ(socket_receive(p.client, buffer, sizeof buffer).value, 4);
}

TEST(WinsockMulticast, GroupsAreJoinedOnTheLoopbackInterface) {
    // Beacons: the receiver binds its interface's address and joins the group there; the sender
    // sends on that interface, with a hop limit of 0 so nothing leaves this machine.
    auto group = *parse_ip("239.255.71.37");
    const auto rx = static_cast<SocketHandle>(socket_open(AddressFamily::V4, SocketKind::Datagram).value);
    ASSERT_TRUE(socket_set_reuse(rx, ReuseMode::Shared).ok());
    ASSERT_TRUE(multicast_receiver_binds_interface_address());
    ASSERT_TRUE(socket_bind(rx, loopback()).ok());
    SocketAddress at;
    socket_local_address(rx, &at);
    const auto joined = socket_join_group_v4(rx, group, loopback());
    ASSERT_TRUE(joined.ok()) << socket_error_text(joined.code);
    const auto tx = static_cast<SocketHandle>(socket_open(AddressFamily::V4, SocketKind::Datagram).value);
    ASSERT_TRUE(socket_set_multicast_interface_v4(tx, loopback()).ok());
    ASSERT_TRUE(socket_set_multicast_hops(tx, AddressFamily::V4, 0).ok());
    ASSERT_TRUE(socket_set_multicast_loop(tx, AddressFamily::V4, true).ok());
    group.port = at.port;
    EXPECT_EQ(socket_send_to(tx, "beacon", 6, group).value, 6);
    std::vector<PollItem> items{reading(rx)};
    const bool arrived = socket_poll(items, 300).value == 1;
    socket_close(tx);
    socket_close(rx);
    if (!arrived)
        GTEST_SKIP() << "the delivery: Wine's sockets are Linux sockets, and one bound to a unicast "
                        "address sees no group traffic";
}

TEST(WinsockConnect, ARefusedConnectIsReportedByPollAndThePendingError) {
    Pair p;
    connect_pair(p);
    const std::uint16_t closed_port = p.port;
    socket_close(p.listener);
    p.listener = kInvalidSocket;
    const auto s = static_cast<SocketHandle>(socket_open(AddressFamily::V4, SocketKind::Stream).value);
    ASSERT_TRUE(socket_set_nonblocking(s, true).ok());
    const auto started = socket_connect(s, loopback(closed_port));
    EXPECT_EQ(started.status, SocketStatus::WouldBlock);
    PollItem item;
    item.handle = s;
    item.want_write = true;
    std::vector<PollItem> items{item};
    EXPECT_EQ(socket_poll(items, 5000).value, 1) << "a failed connect must not wait out the time";
    EXPECT_TRUE(items[0].error || items[0].writable);
    EXPECT_EQ(socket_pending_error(s).value, WSAECONNREFUSED);
    EXPECT_TRUE(socket_error_is_disconnect(WSAECONNREFUSED));
    socket_close(s);
}

TEST(WinsockListener, ASecondListenerCannotTakeTheAddress) {
    Pair p;
    connect_pair(p);
    const auto other = static_cast<SocketHandle>(socket_open(AddressFamily::V4, SocketKind::Stream).value);
    ASSERT_TRUE(socket_set_reuse(other, ReuseMode::Listener).ok());
    const auto r = socket_bind(other, loopback(p.port));
    EXPECT_EQ(r.status, SocketStatus::Failed);
    EXPECT_EQ(r.code, WSAEADDRINUSE);
    socket_close(other);
}

TEST(WinsockDatagram, ACutDatagramIsMarkedAndTheSenderNamed) {
    const auto rx = static_cast<SocketHandle>(socket_open(AddressFamily::V4, SocketKind::Datagram).value);
    const auto tx = static_cast<SocketHandle>(socket_open(AddressFamily::V4, SocketKind::Datagram).value);
    ASSERT_TRUE(socket_bind(rx, loopback()).ok());
    ASSERT_TRUE(socket_bind(tx, loopback()).ok());
    SocketAddress rx_at, tx_at;
    socket_local_address(rx, &rx_at);
    socket_local_address(tx, &tx_at);
    EXPECT_EQ(socket_send_to(tx, "0123456789", 10, rx_at).value, 10);
    EXPECT_EQ(socket_send_to(tx, "ok", 2, rx_at).value, 2);
    std::vector<PollItem> items{reading(rx)};
    ASSERT_EQ(socket_poll(items, 5000).value, 1);
    char buffer[4];
    SocketAddress from;
    bool truncated = false;
    auto r = socket_receive_from(rx, buffer, sizeof buffer, &from, &truncated);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.value, 4);
    EXPECT_TRUE(truncated);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    EXPECT_EQ(from.port, tx_at.port);
    r = socket_receive_from(rx, buffer, sizeof buffer, &from, &truncated);
    EXPECT_EQ(r.value, 2);
    EXPECT_FALSE(truncated);
    socket_close(rx);
    socket_close(tx);
}

TEST(WinsockOptions, EveryOptionTheWrapperSetsIsAccepted) {
    const auto s = static_cast<SocketHandle>(socket_open(AddressFamily::V4, SocketKind::Stream).value);
    EXPECT_TRUE(socket_set_nodelay(s, true).ok());
    EXPECT_TRUE(socket_set_keepalive(s, true).ok());
    EXPECT_TRUE(socket_set_receive_buffer(s, 1 << 16).ok());
    socket_close(s);
    const auto u = static_cast<SocketHandle>(socket_open(AddressFamily::V4, SocketKind::Datagram).value);
    EXPECT_TRUE(socket_set_reuse(u, ReuseMode::Shared).ok());
    EXPECT_TRUE(socket_set_multicast_hops(u, AddressFamily::V4, 1).ok());
    EXPECT_TRUE(socket_set_multicast_loop(u, AddressFamily::V4, true).ok());
    EXPECT_TRUE(socket_set_multicast_interface_v4(u, loopback()).ok());
    socket_close(u);
    const auto v6 = socket_open(AddressFamily::V6, SocketKind::Datagram);
    if (!v6.ok())
        GTEST_SKIP() << "no IPv6 here: " << socket_error_text(v6.code);
    const auto h6 = static_cast<SocketHandle>(v6.value);
    EXPECT_TRUE(socket_set_v6only(h6, true).ok());
    EXPECT_TRUE(socket_set_multicast_interface_v6(h6, 1).ok());
    EXPECT_TRUE(socket_set_multicast_hops(h6, AddressFamily::V6, 0).ok());
    EXPECT_TRUE(socket_set_multicast_loop(h6, AddressFamily::V6, true).ok());
    const auto joined = socket_join_group_v6(h6, *parse_ip("ff12::4b4c"), 1);
    EXPECT_TRUE(joined.ok()) << socket_error_text(joined.code);
    socket_close(h6);
}

TEST(WinsockAddresses, OnlyStrictAddressTextIsRead) {
    struct Case {
        const char* text;
        const char* formatted; // null: refused
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"255.255.255.255", "255.255.255.255"},
        {"::1", "::1"},
        {"FE80:0:0::1", "fe80::1"},
        {"1.2.3", nullptr},
        {"1.2.3.4.5", nullptr},
        {"256.1.1.1", nullptr},
        {" 1.2.3.4", nullptr},
        {"fe80::1%1", nullptr},
        {"localhost", nullptr},
        {"", nullptr},
        {"1.2.3.4 ", nullptr},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_ip(c.text);
        if (!c.formatted) {
            EXPECT_FALSE(parsed) << "'" << c.text << "'";
            continue;
        }
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(format_ip(*parsed), c.formatted);
    }
}

TEST(WinsockInterfaces, TheLoopbackInterfaceIsFoundByItsGuid) {
    std::string error;
    EXPECT_FALSE(interface_index_from_name("eth0", &error));
    EXPECT_NE(error.find("GUID"), std::string::npos) << error;
    NET_LUID luid{};
    GUID guid{};
    const NET_IFINDEX index = 1; // the loopback interface
    if (ConvertInterfaceIndexToLuid(index, &luid) != NO_ERROR ||
        ConvertInterfaceLuidToGuid(&luid, &guid) != NO_ERROR)
        GTEST_SKIP() << "Wine names no interface GUID for the loopback index";
    char text[64];
    std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1,
                  guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                  guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    EXPECT_EQ(interface_index_from_name(text, &error), index) << error;
    EXPECT_EQ(interface_index_from_name(std::string(text).substr(1, 36), &error), index) << "without braces";
}

TEST(TcpProbe, AListenerAnswersAClosedPortRefusesAndAFullQueueTimesOut) {
    Pair p;
    connect_pair(p);
    EXPECT_EQ(tcp_probe("127.0.0.1", p.port, 5000), std::nullopt);

    // A listener that accepts nothing: once its queue is full, a new connection waits unanswered.
    const auto full = static_cast<SocketHandle>(socket_open(AddressFamily::V4, SocketKind::Stream).value);
    ASSERT_TRUE(socket_bind(full, loopback()).ok());
    ASSERT_TRUE(socket_listen(full, 0).ok());
    SocketAddress at;
    socket_local_address(full, &at);
    std::vector<SocketHandle> queued;
    for (int k = 0; k < 4; ++k) {
        const auto c = static_cast<SocketHandle>(socket_open(AddressFamily::V4, SocketKind::Stream).value);
        socket_set_nonblocking(c, true);
        socket_connect(c, loopback(at.port));
        queued.push_back(c);
    }
    const auto timed_out = tcp_probe("127.0.0.1", at.port, 300);
    ASSERT_TRUE(timed_out);
    EXPECT_NE(timed_out->find(std::to_string(WSAETIMEDOUT)), std::string::npos) << *timed_out;
    for (auto c : queued)
        socket_close(c);
    socket_close(full);

    const std::uint16_t closed_port = p.port;
    socket_close(p.listener);
    p.listener = kInvalidSocket;
    const auto refused = tcp_probe("127.0.0.1", closed_port, 5000);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find(std::to_string(WSAECONNREFUSED)), std::string::npos) << *refused;
}
