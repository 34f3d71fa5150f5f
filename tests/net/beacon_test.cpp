// The beacon over real multicast on the loopback interface (port 5008, shared with every
// process of the machine). Each test announces services of a type of its own, so only its own
// services reach its handlers. Expiry runs on an injected clock.
#include "net/address_book.h"
#include "net/beacon_browser.h"
#include "net/beacon_server.h"
#include "net_support.h"
#include "toolkit/download_activity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>

using namespace net;
using net_test::LogCapture;
using net_test::LoopbackAnnouncer;
using net_test::RecordingListener;
using net_test::test_service;

namespace {

// A handler that fails on each new service, to show that the browser and the other handlers carry
// on.
class ThrowingListener : public BeaconServiceListener {
public:
    void add_service(const ServiceInfo&) override { throw std::runtime_error("handler broke"); }
};

class BeaconTest : public ::testing::Test {
protected:
    // Starts a browser on the test clock with `listener` registered for the test's own type, and
    // returns once it listens on 127.0.0.1.
    void start_browser(BeaconBrowser::Options options = {}) {
        options.clock = [this] { return m_clock.load(); };
        browser = std::make_unique<BeaconBrowser>(std::move(options));
        // Registered before the start because datagrams of a type without a handler are dropped.
        browser->register_service_handler(type, &listener);
        browser->start();
        // Multicast sent before the socket has joined the group is lost, so tests may send just
        // after this wait.
        ASSERT_TRUE(net_test::wait_until([&] {
            auto a = browser->listening_addresses();
            return std::find(a.begin(), a.end(), "127.0.0.1") != a.end();
        }));
    }
    void TearDown() override {
        if (browser) {
            browser->stop();
            browser.reset();
        }
    }
    void set_clock(double t) { m_clock = t; }

    // Everything sent before the marker has been handled once the marker is reported; two
    // markers also let one expiry check run after the first.
    void sync() {
        for (int i = 0; i < 2; ++i) {
            // Each marker is a new service with its own uuid, so a count of 1 cannot come from an
            // earlier marker.
            const ServiceInfo marker = test_service(type);
            announcer.send(marker);
            ASSERT_TRUE(listener.wait_count(true, marker.uuid, 1));
        }
    }

    // Declared before `browser`, whose thread reads it through the clock lambda. Time stands still
    // until a test moves it.
    std::atomic<double> m_clock{1000.0};
    std::string type = net_test::unique_type();
    LoopbackAnnouncer announcer;
    RecordingListener listener;
    std::unique_ptr<BeaconBrowser> browser;
};

} // namespace

TEST_F(BeaconTest, FirstDatagramAddsLaterOnesOnlyRefresh) {
    start_browser();
    ServiceInfo s = test_service(type);
    s.properties = {{"mode", "app"}};
    announcer.send(s);
    ASSERT_TRUE(listener.wait_count(true, s.uuid, 1));
    // Same uuid with changed properties: the browser must treat it as a sign of life, not as new
    // data.
    s.properties = {{"mode", "boot"}};
    announcer.send(s);
    // Makes sure that the second datagram has been handled. Without it the count would still be 1
    // simply because nothing had arrived yet.
    sync();
    EXPECT_EQ(listener.count(true, s.uuid), 1);
    for (const auto& found : browser->found_services(type))
        if (found.uuid == s.uuid)
            EXPECT_EQ(found.properties.at("mode"), "app");
    for (const auto& e : listener.events())
        if (e.service.uuid == s.uuid)
            EXPECT_EQ(e.service.properties.at("mode"), "app");
}

// Repeated datagrams, the same bytes each time, are not parsed again but still refresh their
// service: it stays for as long as they come and goes once they stop.
TEST_F(BeaconTest, RepeatedIdenticalDatagramsKeepTheirServiceAlive) {
    start_browser();
    const ServiceInfo s = test_service(type);
    const std::string datagram = s.to_datagram();
    announcer.send(datagram);
    ASSERT_TRUE(listener.wait_count(true, s.uuid, 1));
    for (double t : {1002.0, 1004.0, 1006.0}) { // each within the 3 s of the one before
        set_clock(t);
        announcer.send(datagram);
        sync();
    }
    EXPECT_EQ(listener.count(false, s.uuid), 0);
    EXPECT_EQ(listener.count(true, s.uuid), 1);
    set_clock(1009.5);
    EXPECT_TRUE(listener.wait_count(false, s.uuid, 1));
}

TEST_F(BeaconTest, SilenceRemovesOnceThenBlocksForHalfASecond) {
    start_browser();
    const ServiceInfo s = test_service(type);
    announcer.send(s);
    ASSERT_TRUE(listener.wait_count(true, s.uuid, 1));

    // Moving the clock is enough: the browser checks for expired services by itself, without a
    // further datagram from the service.
    set_clock(1003.2); // 3.2 s of silence
    ASSERT_TRUE(listener.wait_count(false, s.uuid, 1));

    set_clock(1003.4); // 0.2 s after the removal: ignored
    announcer.send(s);
    sync();
    EXPECT_EQ(listener.count(true, s.uuid), 1);
    EXPECT_EQ(listener.count(false, s.uuid), 1);

    set_clock(1003.8); // 0.6 s after the removal: new again
    announcer.send(s);
    EXPECT_TRUE(listener.wait_count(true, s.uuid, 2));
    // Coming back is reported as an addition; the one removal stays the only one.
    EXPECT_EQ(listener.count(false, s.uuid), 1);
}

TEST_F(BeaconTest, DatagramOfTypeWithoutHandlerIsDropped) {
    start_browser();
    const ServiceInfo other = test_service(net_test::unique_type());
    announcer.send(other);
    // The markers were sent after the foreign datagram, so that one has been dealt with by now and
    // its absence means something.
    sync();
    EXPECT_TRUE(browser->found_services(other.type).empty());
    for (const auto& found : browser->found_services())
        EXPECT_NE(found.uuid, other.uuid);
}

TEST_F(BeaconTest, LocalServiceReportedOnceRemoteServicePerAddress) {
    BeaconBrowser::Options options;
    options.is_local = [](const std::string& ip) {
        return ip == "127.0.0.1" || ip == "::1" || ip == "10.99.0.1";
    };
    start_browser(options);

    // This computer's service on its LAN address, on ::1 and on 127.0.0.1: only the first
    // loopback announcement counts.
    ServiceInfo local = test_service(type, "10.99.0.1");
    announcer.send(local);
    local.ip = "::1";
    announcer.send(local);
    local.ip = "127.0.0.1";
    announcer.send(local);

    // Another computer's service on two of its addresses: two services with one uuid.
    ServiceInfo remote = test_service(type, "10.1.0.1");
    announcer.send(remote);
    remote.ip = "10.1.0.2";
    announcer.send(remote);
    sync();

    std::vector<std::string> local_ips, remote_ips;
    for (const auto& e : listener.events()) {
        if (e.service.uuid == local.uuid)
            local_ips.push_back(e.service.ip);
        if (e.service.uuid == remote.uuid)
            remote_ips.push_back(e.service.ip);
    }
    EXPECT_EQ(local_ips, std::vector<std::string>{"::1"});
    EXPECT_EQ(remote_ips, (std::vector<std::string>{"10.1.0.1", "10.1.0.2"}));
}

TEST_F(BeaconTest, AFloodFromOneSenderFillsOnlyItsShareAndAnotherSendersServiceStillComes) {
    start_browser();
    // Another host (another source address) invents services; each announces an address of its
    // own choosing, the sender is what counts.
    LoopbackAnnouncer flooder(kBeaconPort, "127.0.0.2");
    const std::size_t invented = BeaconBrowserOptions{}.max_services_per_sender + 44;
    std::set<std::string> flood;
    for (std::size_t k = 0; k < invented; ++k) {
        ServiceInfo s =
            test_service(type, "10.2." + std::to_string(k / 250) + "." + std::to_string(k % 250 + 1));
        flood.insert(s.uuid);
        flooder.send(s);
        if (k % 50 == 49)
            sync(); // paced, so that the receive buffer drops none
    }
    sync();
    const ServiceInfo real = test_service(type, "10.3.0.1");
    announcer.send(real);
    ASSERT_TRUE(listener.wait_count(true, real.uuid, 1));
    std::size_t kept = 0;
    for (const auto& found : browser->found_services(type))
        kept += flood.count(found.uuid);
    EXPECT_EQ(kept, BeaconBrowserOptions{}.max_services_per_sender);

    // Once the flood is forgotten, the sender gets its share back.
    set_clock(1004.0);
    ASSERT_TRUE(net_test::wait_until([&] { return browser->found_services(type).empty(); }));
    set_clock(1005.0);
    const ServiceInfo later = test_service(type, "10.2.9.9");
    flooder.send(later);
    EXPECT_TRUE(listener.wait_count(true, later.uuid, 1));
}

TEST_F(BeaconTest, LateHandlerGetsFoundServicesBeforeRegistrationReturns) {
    start_browser();
    std::set<std::string> uuids;
    for (int i = 0; i < 3; ++i) {
        const ServiceInfo s = test_service(type);
        uuids.insert(s.uuid);
        announcer.send(s);
        // Each service must have been found before the late handler registers, or it would come as
        // news instead of being replayed.
        ASSERT_TRUE(listener.wait_count(true, s.uuid, 1));
    }
    RecordingListener late;
    browser->register_service_handler(type, &late);
    std::set<std::string> replayed;
    // Read without a wait, because the replay has to be complete when the registration returns.
    for (const auto& e : late.events())
        if (e.added)
            replayed.insert(e.service.uuid);
    EXPECT_EQ(replayed, uuids);

    // From now on it hears new services once, like the first handler.
    const ServiceInfo next = test_service(type);
    announcer.send(next);
    ASSERT_TRUE(late.wait_count(true, next.uuid, 1));
    sync();
    EXPECT_EQ(late.count(true, next.uuid), 1);
    // The browser keeps the pointer, so the handler has to be taken out before `late` goes out of
    // scope.
    browser->unregister_service_handler(&late);
}

TEST_F(BeaconTest, FailingHandlerAndBadDatagramsAreLoggedAndSkipped) {
    LogCapture log;
    ThrowingListener broken;
    start_browser();
    browser->register_service_handler(type, &broken);

    nlohmann::ordered_json no_uuid = nlohmann::ordered_json::parse(test_service(type).to_datagram());
    no_uuid.erase("uuid");
    announcer.send("this is not JSON");
    announcer.send(no_uuid.dump());
    // Not valid UTF-8: 0xC3 opens a two-byte character, but 0x28 cannot continue one.
    announcer.send(std::string("{\"ip\": \"\xc3\x28\"}"));
    // Just fits in a UDP datagram and nests 60000 levels deep, so the parser must fail in an
    // orderly way and not exhaust the stack.
    announcer.send(std::string(60000, '{'));
    const ServiceInfo s = test_service(type);
    announcer.send(s);
    // A good service sent after the bad datagrams still arrives, so the receiving thread has
    // survived them, and the failing handler does not keep the news from this one.
    ASSERT_TRUE(listener.wait_count(true, s.uuid, 1));
    EXPECT_TRUE(log.wait_for("Exception in BeaconBrowser announcement lacks \"uuid\""));
    EXPECT_TRUE(log.wait_for("While notifying about Beacon services"));
    EXPECT_TRUE(log.contains("handler broke"));

    browser->unregister_service_handler(&broken);
    // The second removal finds nothing; it is logged and does not throw.
    browser->unregister_service_handler(&broken);
    EXPECT_TRUE(log.wait_for("beacon: handler or service type not registered"));
}

TEST_F(BeaconTest, DownloadActivityLengthensExpiryAndRestoresIt) {
    start_browser();
    browser->follow_download_activity();
    // A value other than the default shows that the end of the download brings back what was set,
    // not a fixed number.
    browser->set_heartbeat_timeout(4.5);
    const ServiceInfo s = test_service(type);
    announcer.send(s);
    ASSERT_TRUE(listener.wait_count(true, s.uuid, 1));
    {
        toolkit::DownloadActivity download;
        EXPECT_DOUBLE_EQ(browser->heartbeat_timeout(), 8.0);
        {
            toolkit::DownloadActivity second; // two at once: still one lengthened period
            EXPECT_DOUBLE_EQ(browser->heartbeat_timeout(), 8.0);
        }
        // The inner download has ended, but the outer one still holds the longer period.
        EXPECT_DOUBLE_EQ(browser->heartbeat_timeout(), 8.0);
        // Six seconds would already be too long for 4.5. After the download the clock is
        // unchanged, so the same six seconds remove the service.
        set_clock(1006.0); // 6 s of silence: within 8.0
        sync();
        EXPECT_EQ(listener.count(false, s.uuid), 0);
    }
    EXPECT_DOUBLE_EQ(browser->heartbeat_timeout(), 4.5);
    EXPECT_TRUE(listener.wait_count(false, s.uuid, 1)); // the expiry takes effect while running
}

TEST(BeaconBrowserInstance, ProcessBrowserFollowsDownloads) {
    BeaconBrowser& browser = BeaconBrowser::instance();
    EXPECT_EQ(&browser, &BeaconBrowser::instance());
    // The shared instance follows downloads without follow_download_activity() being called here.
    EXPECT_DOUBLE_EQ(browser.heartbeat_timeout(), 3.0);
    {
        toolkit::DownloadActivity download;
        EXPECT_DOUBLE_EQ(browser.heartbeat_timeout(), 8.0);
    }
    EXPECT_DOUBLE_EQ(browser.heartbeat_timeout(), 3.0);
}

TEST_F(BeaconTest, HearsAnnouncementsOnIpv6Loopback) {
    start_browser();
    // start_browser() waits for the IPv4 socket alone, so the IPv6 one needs a wait of its own.
    ASSERT_TRUE(net_test::wait_until([&] {
        auto a = browser->listening_addresses();
        return std::find(a.begin(), a.end(), "::1") != a.end();
    })) << "no browser socket for ::1";
    const ServiceInfo s = test_service(type, "::1");
    Socket sender(AddressFamily::V6, SocketKind::Datagram);
    sender.set_multicast_interface_v6(interface_index("lo").value_or(0));
    sender.set_multicast_hops(1);
    // Lets the datagram come back to sockets on this same machine, where the browser listens.
    sender.set_multicast_loop(true);
    const std::string datagram = s.to_datagram();
    try {
        sender.send_to(datagram.data(), datagram.size(), make_address(kBeaconGroupV6, kBeaconPort));
    } catch (const SocketError& e) {
        GTEST_SKIP() << "IPv6 multicast on the loopback interface is not available on this machine "
                        "(sending to fff8::baba:ceca through lo fails: "
                     << e.what() << ")";
    }
    EXPECT_TRUE(listener.wait_count(true, s.uuid, 1));
}

TEST_F(BeaconTest, AnnouncerSendsEachServiceOnlyOnItsOwnAddress) {
    start_browser();
    BeaconServer::Options options;
    options.interval_seconds = 0.02;
    BeaconServer server(options);
    const ServiceInfo here = test_service(type, "127.0.0.1");
    // An address this machine does not have, so no datagram for it may go out.
    const ServiceInfo elsewhere = test_service(type, "10.1.2.3");
    server.add_announce(here);
    server.add_announce(elsewhere);
    server.delete_announce(test_service(type)); // absent: nothing happens
    EXPECT_EQ(server.announces().size(), 2u);

    // A plain receiver counts what goes out on the loopback group.
    Socket rx(AddressFamily::V4, SocketKind::Datagram);
    // The browser already holds this port, so the receiver has to share it.
    rx.set_reuse(platform::ReuseMode::Shared);
    rx.bind(make_address("0.0.0.0", kBeaconPort));
    rx.restrict_to_own_groups();
    rx.join_group_v4(make_address(kBeaconGroupV4, 0), make_address("127.0.0.1", 0));
    // A short timeout hands control back to wait_until, which would otherwise be stuck in the
    // receive.
    rx.set_timeout(0.05);
    server.start();
    EXPECT_TRUE(server.running());

    int seen_here = 0, seen_elsewhere = 0;
    // Larger than any UDP datagram, so no text is cut off before the uuid is searched for.
    std::vector<char> buffer(70000);
    net_test::wait_until([&] {
        try {
            if (auto d = rx.receive_from(buffer.data(), buffer.size())) {
                const std::string text(buffer.data(), d->size);
                seen_here += text.find(here.uuid) != std::string::npos;
                seen_elsewhere += text.find(elsewhere.uuid) != std::string::npos;
            }
        } catch (const SocketTimeout&) {
        }
        // Three rounds for one service give the other the same number of chances to appear by
        // mistake.
        return seen_here >= 3;
    });
    EXPECT_GE(seen_here, 3);
    EXPECT_EQ(seen_elsewhere, 0);
    ASSERT_TRUE(listener.wait_count(true, here.uuid, 1));

    server.delete_announce(here);
    server.stop();
    EXPECT_FALSE(server.running());
    // Datagrams still on their way are handled while the clock shows 1000. Handled after the jump
    // to 1004 they would refresh the service and prevent its removal.
    sync();
    set_clock(1004.0);
    EXPECT_TRUE(listener.wait_count(false, here.uuid, 1));
    EXPECT_EQ(listener.count(true, elsewhere.uuid), 0);

    browser->stop();
    EXPECT_FALSE(browser->running());
    EXPECT_TRUE(browser->listening_addresses().empty());
}
