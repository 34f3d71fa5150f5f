// The multi-interface TCP server over real loopback connections: ports, batches, framing
// errors, slow clients, interfaces that come and go. Servers of other processes may hold ports
// of the shared range; the tests only look at their own server's port.
#include "net/framing.h"
#include "net/multi_interface_server.h"
#include "net_support.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace net;
using net_test::LogCapture;
using net_test::wait_until;

namespace {

Socket connect_to(int port, const std::string& ip = "127.0.0.1") {
    const SocketAddress address = make_address(ip, port);
    Socket s(address.family, SocketKind::Stream);
    s.set_timeout(5.0);
    s.connect(address);
    return s;
}

// Writes bytes as they are, without the checks of writefull, so that a test can send a false
// length or several frames at once. One send may take only part of the data, hence the loop.
void send_raw(Socket& s, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size())
        sent += s.send(bytes.data() + sent, bytes.size() - sent);
}

// True when the peer has closed: a read gives 0 bytes (or the connection was reset).
bool closed_by_peer(Socket& s) {
    char c;
    // A byte that does arrive is consumed and counts as "still open". A time-out also means open
    // but silent, which is why it is told apart from the other socket errors.
    try {
        return s.receive(&c, 1) == 0;
    } catch (const SocketTimeout&) {
        return false;
    } catch (const SocketError&) {
        return true;
    }
}

// Handlers add entries while the test thread polls size(), so each access takes the mutex. get()
// returns a copy, which can be compared after the lock is gone.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> calls;
    void add(const std::string& c) {
        std::lock_guard lock(mutex);
        calls.push_back(c);
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

// The fixed address list keeps the server on IPv4 loopback whatever interfaces the machine has.
// Tests that watch port reservation pass their own manager, which must outlive the server.
MultiInterfaceServer::Options loopback_v4(PortRangeManager* ports = nullptr) {
    MultiInterfaceServer::Options o;
    o.addresses = [] { return std::vector<IpAddressInfo>{IpAddressInfo("127.0.0.1", "lo")}; };
    o.ports = ports;
    return o;
}

// An echo server on 127.0.0.1 that answers "echo:" + message.
struct EchoServer {
    explicit EchoServer(MultiInterfaceServer::Options options = loopback_v4())
        : server("Echo", SocketKind::Stream, 0, std::move(options)) {
        server.register_requests_handler([](MultiInterfaceServer& s, const ClientRef& c,
                                            const std::string& m) { s.send_to(c.id, "echo:" + m); });
        server.start();
        // Waiting here lets a test connect right after construction without being refused. EXPECT
        // is used because the ASSERT macros return from the function, which a constructor does not
        // allow.
        EXPECT_TRUE(wait_until([&] { return !server.listening_addresses().empty(); }));
    }
    // Runs before the member is destroyed, so the server has ended its work by the time anything
    // declared before the EchoServer, such as captured variables or a log, goes away.
    ~EchoServer() {
        server.stop();
        server.join();
    }
    MultiInterfaceServer server;
};

} // namespace

TEST(PortRangeManager, HandsOutFirstFreePortsOfTheRange) {
    PortRangeManager ports;
    EXPECT_EQ(ports.get_unused(), 2020);
    EXPECT_EQ(ports.get_unused(), 2021);
    // The lowest free port wins, not the one after the last given out: with 2021 still held, the
    // freed 2020 comes back before 2022.
    ports.clear_used(2020);
    EXPECT_EQ(ports.get_unused(), 2020);
    // 2020 and 2021 are held, and these 30 calls take 2022 to 2051. The next call throws although
    // 2052 counts as in range below: the upper bound is never handed out.
    for (int p = 2022; p <= 2051; ++p)
        EXPECT_EQ(ports.get_unused(), p);
    try {
        ports.get_unused();
        FAIL();
    } catch (const frame::KolvraneError& e) {
        EXPECT_STREQ(e.what(), "No more ports available. All are used");
    }
    EXPECT_TRUE(ports.port_is_in_range(2052));
    EXPECT_FALSE(ports.port_is_in_range(2053));
    EXPECT_FALSE(ports.port_is_in_range(2019));
    EXPECT_EQ(ports.get_range_from(2025), std::make_pair(2025, 2052));
    try {
        ports.get_range_from(3000);
        FAIL();
    } catch (const frame::KolvraneError& e) {
        EXPECT_STREQ(e.what(), "PortRangeManager Given port is not in the managed range!");
    }
}

TEST(MultiInterfaceServer, ServersReserveSuccessivePortsAndSkipTakenOnes) {
    PortRangeManager ports;
    {
        // Port 0 with a manager reserves a port in the constructor, before any start or bind. The
        // inner scope ends both servers so that the return of their ports can be checked.
        MultiInterfaceServer a("A", SocketKind::Stream, 0, loopback_v4(&ports));
        MultiInterfaceServer b("B", SocketKind::Stream, 0, loopback_v4(&ports));
        EXPECT_EQ(a.port(), 2020);
        EXPECT_EQ(b.port(), 2021);
    }
    EXPECT_FALSE(ports.is_used(2020)); // given back by servers that never ran
    EXPECT_FALSE(ports.is_used(2021));

    // Another program holds a port: the server listens on the next one that binds.
    Socket holder(AddressFamily::V4, SocketKind::Stream);
    // Port 0 lets the system choose a free port, read back below. The holder stays open to the end
    // of the test, so the server cannot get that port.
    holder.bind(make_address("127.0.0.1", 0));
    holder.listen(1);
    const int taken = holder.local_address().port;
    MultiInterfaceServer server("Taken", SocketKind::Stream, taken, loopback_v4());
    // Binding is called directly, without start(), so the result can be checked at once. If 40000
    // were taken, the search would have to end above 40000 and below 40000 + MAX_BIND_ATTEMPT.
    server.bind_on_all_interfaces();
    EXPECT_TRUE(server.port_found());
    EXPECT_GT(server.port(), taken);
    EXPECT_LT(server.port(), taken + MultiInterfaceServer::MAX_BIND_ATTEMPT);
    EXPECT_TRUE(server.serves_client_ip("127.0.0.1"));
    EXPECT_FALSE(server.serves_client_ip("10.0.0.1"));
}

TEST(MultiInterfaceServer, EchoesAndReleasesItsPortAfterStop) {
    PortRangeManager ports;
    int port = 0;
    {
        // The scope makes the destructor stop and join the server before the last check; until
        // then the port has to stay marked as used.
        EchoServer echo(loopback_v4(&ports));
        port = echo.server.port();
        EXPECT_TRUE(ports.is_used(port));
        Socket c = connect_to(port);
        ASSERT_TRUE(writefull(c, "hello"));
        EXPECT_EQ(readfull(c), "echo:hello");
        ASSERT_TRUE(wait_until([&] { return echo.server.get_number_of_clients() == 1; }));
        EXPECT_THROW(echo.server.send_to(999999999, "x"), frame::LookupError);
    }
    EXPECT_FALSE(ports.is_used(port));
}

TEST(MultiInterfaceServer, TwoFramesInOneSegmentAreTwoBatches) {
    MultiInterfaceServer server("Batches", SocketKind::Stream, 0, loopback_v4());
    Recorder rec;
    // Within one batch handler A sees every message before handler B does.
    server.register_requests_handler(
        [&](MultiInterfaceServer&, const ClientRef&, const std::string& m) { rec.add("A:" + m); });
    server.register_requests_handler(
        [&](MultiInterfaceServer&, const ClientRef&, const std::string& m) { rec.add("B:" + m); });
    server.start();
    ASSERT_TRUE(wait_until([&] { return !server.listening_addresses().empty(); }));
    Socket c = connect_to(server.port());
    // Each frame is 4 + 3 = 7 bytes, so 14 bytes go out together. Were they handled as one batch,
    // the order would be A:one, A:two, B:one, B:two.
    send_raw(c, encode_frame("one") + encode_frame("two"));
    ASSERT_TRUE(wait_until([&] { return rec.size() == 4; }));
    EXPECT_EQ(rec.get(), (std::vector<std::string>{"A:one", "B:one", "A:two", "B:two"}));
    // The handlers refer to rec, which is destroyed before server because it is declared later.
    // The server must therefore be joined while rec still exists.
    server.stop();
    server.join();
}

TEST(MultiInterfaceServer, BadFramesEndOnlyThatClient) {
    LogCapture log;
    EchoServer echo;
    const int port = echo.server.port();
    // Connected before the bad clients and used after them, which shows that their errors leave
    // other connections alone.
    Socket good = connect_to(port);

    // The length counts its own 4 bytes, so 4 means no payload and 2 is impossible. Read as a
    // signed 32-bit number, ff ff ff f0 is -16, and 40 00 00 00 is 1073741824, far above the limit
    // of 16777216.
    struct Case {
        std::string bytes;
        const char* why;
    } cases[] = {
        {std::string("\x00\x00\x00\x04", 4), "empty payload counts as closing"},
        {std::string("\x00\x00\x00\x02", 4), "length below 4"},
        {std::string("\xff\xff\xff\xf0", 4), "negative length"},
        {std::string("\x40\x00\x00\x00", 4), "1 GiB"},
    };
    for (const auto& c : cases) {
        Socket bad = connect_to(port);
        bad.set_timeout(5.0);
        send_raw(bad, c.bytes);
        EXPECT_TRUE(closed_by_peer(bad)) << c.why;
    }
    EXPECT_TRUE(log.contains("Invalid frame length 2 (below 4)"));
    EXPECT_TRUE(log.contains("exceeds the limit of 16777216 bytes"));

    // Not UTF-8: the message is dropped, the connection stays.
    ASSERT_TRUE(writefull(good, std::string("\xff\xfe", 2)));
    ASSERT_TRUE(writefull(good, "still here"));
    // Replies come in order, so an answer to the dropped message would have been read here first.
    EXPECT_EQ(readfull(good), "echo:still here");
    EXPECT_TRUE(log.contains("sent a message that is not UTF-8; dropped"));
}

TEST(MultiInterfaceServer, ClientThatStopsReadingIsDroppedAtSeventeenWaiting) {
    EchoServer echo;
    Socket slow(AddressFamily::V4, SocketKind::Stream);
    slow.set_receive_buffer(4096); // before connecting, so the window stays small
    slow.set_timeout(5.0);
    slow.connect(make_address("127.0.0.1", echo.server.port()));
    // The server registers a client some time after connect() returns, and at(0) below would throw
    // on an empty list.
    ASSERT_TRUE(wait_until([&] { return echo.server.get_number_of_clients() == 1; }));
    const std::uint64_t id = echo.server.clients().at(0).id;

    // A frame far larger than the socket buffers stays in progress once it has begun.
    echo.server.send_to(id, std::string(12 * 1024 * 1024, 'x'));
    char header[4];
    // Receiving the header proves that the big frame has left the queue and is being sent. As
    // nothing more is read, it stays unfinished, and the messages that follow pile up behind it:
    // 16 are tolerated, one more is not.
    ASSERT_EQ(slow.receive(header, 4), 4u);

    for (int i = 0; i < 16; ++i)
        echo.server.send_to(id, "queued " + std::to_string(i));
    EXPECT_EQ(echo.server.get_number_of_clients(), 1u); // 16 waiting is still acceptable
    echo.server.send_to(id, "the seventeenth");
    EXPECT_TRUE(wait_until([&] { return echo.server.get_number_of_clients() == 0; }));
}

TEST(MultiInterfaceServer, SendsToAllOrAllButOne) {
    EchoServer echo;
    Socket a = connect_to(echo.server.port());
    Socket b = connect_to(echo.server.port());
    ASSERT_TRUE(wait_until([&] { return echo.server.get_number_of_clients() == 2; }));
    // Which id is which: a says hello, the echo tells the server side apart by its reply.
    ASSERT_TRUE(writefull(a, "a"));
    ASSERT_EQ(readfull(a), "echo:a");
    // 0 stands for "not found". The server sees a's local port as the client's port, which links
    // the socket to its id.
    std::uint64_t id_a = 0;
    for (const ClientRef& c : echo.server.clients())
        if (c.port == a.local_address().port)
            id_a = c.id;
    ASSERT_NE(id_a, 0u);

    echo.server.send_to_all_but("not for a", id_a);
    echo.server.send_to_all("for all");
    EXPECT_EQ(readfull(b), "not for a");
    EXPECT_EQ(readfull(b), "for all");
    // This is the first frame a gets after its echo, so "not for a" was indeed left out; it was
    // sent earlier and would have arrived first.
    EXPECT_EQ(readfull(a), "for all");
}

TEST(MultiInterfaceServer, DisconnectsClientsOfOtherComputers) {
    std::atomic<bool> local{true};
    auto options = loopback_v4();
    options.is_local = [&](const std::string&) { return local.load(); };
    EchoServer echo(options);
    Socket c = connect_to(echo.server.port());
    c.set_timeout(5.0);
    ASSERT_TRUE(wait_until([&] { return echo.server.get_number_of_clients() == 1; }));
    // The same client address is judged twice and only the callback's answer changes, so the first
    // call must keep the client and the second must drop it. The count is checked without waiting:
    // the client is gone from it when the call returns.
    echo.server.disconnect_non_local_clients();
    EXPECT_EQ(echo.server.get_number_of_clients(), 1u);
    local = false;
    echo.server.disconnect_non_local_clients();
    EXPECT_EQ(echo.server.get_number_of_clients(), 0u);
    EXPECT_TRUE(closed_by_peer(c));
}

TEST(MultiInterfaceServer, FailingHandlerIsLoggedAndServingGoesOn) {
    LogCapture log;
    MultiInterfaceServer server("Failing", SocketKind::Stream, 0, loopback_v4());
    server.register_requests_handler([](MultiInterfaceServer& s, const ClientRef& c, const std::string& m) {
        if (m == "boom")
            throw std::runtime_error("handler exploded");
        s.send_to(c.id, "ok:" + m);
    });
    server.start();
    ASSERT_TRUE(wait_until([&] { return !server.listening_addresses().empty(); }));
    Socket c = connect_to(server.port());
    ASSERT_TRUE(writefull(c, "boom"));
    ASSERT_TRUE(writefull(c, "after"));
    // "boom" gets no reply, so the first frame read belongs to "after". It also shows that the
    // failure is over before the log is examined.
    EXPECT_EQ(readfull(c), "ok:after");
    EXPECT_TRUE(log.contains("Handler failed"));
    EXPECT_TRUE(log.contains("handler exploded"));
    server.stop();
    server.join();
}

TEST(MultiInterfaceServer, FollowsInterfacesThatComeAndGo) {
    // The server calls the address callback again at each refresh, every 20 ms here, while the
    // test changes the list. Both are declared before echo so that they outlive it.
    std::mutex mutex;
    std::vector<IpAddressInfo> addresses{IpAddressInfo("127.0.0.1", "lo")};
    auto options = loopback_v4();
    options.addresses = [&] {
        std::lock_guard lock(mutex);
        return addresses;
    };
    options.refresh_seconds = 0.02;
    EchoServer echo(options);
    const int port = echo.server.port();
    auto listening = [&](const std::string& ip) { return echo.server.serves_client_ip(ip); };

    {
        std::lock_guard lock(mutex);
        addresses.emplace_back("::1", "lo");
    }
    ASSERT_TRUE(wait_until([&] { return listening("::1"); }));
    Socket v6 = connect_to(port, "::1");
    ASSERT_TRUE(writefull(v6, "six"));
    EXPECT_EQ(readfull(v6), "echo:six");

    {
        std::lock_guard lock(mutex);
        addresses.erase(addresses.begin()); // 127.0.0.1 unplugged
    }
    ASSERT_TRUE(wait_until([&] { return !listening("127.0.0.1"); }));
    // Not serving an address must also mean that its listening socket is closed, so a new
    // connection is refused. The ::1 entry remains, and the server keeps its port for the return
    // of 127.0.0.1.
    EXPECT_THROW(connect_to(port), SocketError);
    {
        std::lock_guard lock(mutex);
        addresses.emplace_back("127.0.0.1", "lo"); // and back, on the same port
    }
    ASSERT_TRUE(wait_until([&] { return listening("127.0.0.1"); }));
    Socket again = connect_to(port);
    ASSERT_TRUE(writefull(again, "back"));
    EXPECT_EQ(readfull(again), "echo:back");
}
