// The admin service and its client over real loopback TCP, with fakes for the service control
// and the device side of the manager server.
#include "frame/preferences.h"
#include "frame/threads.h"
#include "net/admin_client.h"
#include "net/admin_server.h"
#include "net/beacon_browser.h"
#include "net/framing.h"
#include "net_support.h"

#include <gtest/gtest.h>

#include <vector>

#include <atomic>

#include <thread>

#include <mutex>

#include <filesystem>
#include <set>

using namespace net;
using Json = nlohmann::ordered_json;
using net_test::LogCapture;
using net_test::wait_until;

namespace {

// Records the calls instead of touching a real service. The fields are atomic because the server's
// threads call in while the test reads and changes them.
class FakeControl : public ServiceControl {
public:
    bool get_server_service_autostart() override {
        // Simulates a setting that cannot be read; `autostart` keeps its value meanwhile.
        if (fail_reading)
            throw std::runtime_error("sc qc failed");
        return autostart;
    }
    void set_server_service_autostart(bool on) override { autostart = on; }
    void stop_server_service() override { ++stops; }
    void self_restart_server_service() override { ++restarts; }

    std::atomic<bool> autostart{false};
    std::atomic<bool> fail_reading{false};
    std::atomic<int> stops{0};
    std::atomic<int> restarts{0};
};

// Supplies the devices and clients that the status text lists, and counts the calls that would
// disconnect remote clients.
class FakeDevices : public DeviceListener {
public:
    std::vector<ServedDevice> served_devices() const override {
        std::lock_guard lock(mutex);
        return devices;
    }
    std::vector<std::string> client_addresses() const override {
        std::lock_guard lock(mutex);
        return clients;
    }
    void disconnect_non_local_clients() override { ++disconnects; }

    // Mutable so that the const getters can lock it. They return copies made under the lock, so a
    // caller never iterates over a list that is being changed.
    mutable std::mutex mutex;
    std::vector<ServedDevice> devices;
    std::vector<std::string> clients;
    std::atomic<int> disconnects{0};
};

// Collects the status messages a client receives.
struct Notifications {
    std::mutex mutex;
    std::vector<Json> messages;
    void attach(AdminClient& c) {
        // Runs when a message arrives, not on the test's thread, hence the lock around the shared
        // vector.
        c.on_notification.connect([this](AdminClient*, const Json& m) {
            std::lock_guard lock(mutex);
            messages.push_back(m);
        });
    }
    // The first message received after this call that satisfies `pred`.
    std::optional<Json> next(const std::function<bool(const Json&)>& pred) {
        // The start position is fixed on entry, so an older message with an outdated status cannot
        // satisfy `pred`.
        std::size_t from;
        {
            std::lock_guard lock(mutex);
            from = messages.size();
        }
        std::optional<Json> found;
        // Each poll takes the lock anew and releases it afterwards, so new messages can be
        // appended in between. `pred` runs under that lock and must not use this object. When the
        // wait runs out, `found` is still empty and the caller gets nullopt.
        wait_until([&] {
            std::lock_guard lock(mutex);
            for (std::size_t i = from; i < messages.size(); ++i)
                if (pred(messages[i])) {
                    found = messages[i];
                    return true;
                }
            return false;
        });
        return found;
    }
};

std::vector<IpAddressInfo> loopback4() {
    return {IpAddressInfo("127.0.0.1", "lo")};
}

class AdminTest : public ::testing::Test {
protected:
    // Removes the stored preferences before loading, so a remote-connection choice saved by an
    // earlier test cannot change the defaults the next one expects.
    void SetUp() override {
        std::filesystem::remove(preferences::get_preferences_path());
        preferences::load();
    }
    // Clients go first, while the server is still there. The null check covers tests that never
    // made a server or have already reset it.
    void TearDown() override {
        clients.clear();
        if (server) {
            server->stop();
            server.reset();
        }
    }

    void start_server(std::function<std::vector<IpAddressInfo>()> addresses = loopback4) {
        AdminServer::AdminOptions options;
        options.server.addresses = std::move(addresses);
        // All test connections come over loopback, so the address says nothing about being remote.
        // The flag decides instead, and it is read at each call.
        options.server.is_local = [this](const std::string&) { return local.load(); };
        // A short heartbeat brings status messages quickly, which keeps the waits in
        // Notifications::next short.
        options.heartbeat_seconds = 0.05;
        server = std::make_unique<AdminServer>(devices, beacon, control, "9.9.9", options);
        server->start();
    }

    AdminClient& connect() {
        ServiceInfo announce;
        for (const ServiceInfo& s : server->get_beacon_announces())
            if (s.ip == "127.0.0.1")
                announce = s;
        // Held by pointer so that the returned reference stays valid when the vector grows.
        clients.push_back(std::make_unique<AdminClient>(announce));
        AdminClient& c = *clients.back();
        c.start();
        // start() returns before the connection is up. Without this wait the first request could
        // find no connection and come back empty.
        EXPECT_TRUE(wait_until([&] { return c.is_connected(); }));
        return c;
    }

    // Takes "contents" out of an answer. A missing answer fails the test and yields null, which
    // equals none of the expected values, so the caller's comparison fails as well instead of
    // crashing.
    static Json contents(const std::optional<Json>& answer) {
        EXPECT_TRUE(answer.has_value());
        return answer ? answer->value("contents", Json()) : Json();
    }

    std::atomic<bool> local{true};
    FakeControl control;
    FakeDevices devices;
    BeaconServer beacon;
    // Declared after the control, the devices and the beacon, so it is destroyed before these
    // objects it works with.
    std::unique_ptr<AdminServer> server;
    std::vector<std::unique_ptr<AdminClient>> clients;
};

} // namespace

TEST_F(AdminTest, AcceptRemoteConnectionsIsOneUntilSwitchedOff) {
    start_server();
    AdminClient& c = connect();
    Notifications notes;
    notes.attach(c);

    const auto first = c.request(true, "get_accept_remote_connections");
    ASSERT_TRUE(first);
    // Before anything is stored the answer is the number 1, not true; the two are different JSON
    // values and do not compare equal. After a change the answer is a boolean.
    EXPECT_EQ(*first, Json::parse(R"({"type":"result","contents":1})"));

    // A request that asks for no answer returns true once it is sent, which says nothing about
    // whether the server obeyed.
    EXPECT_EQ(c.request(false, "set_accept_remote_connections", Json::array({false})), Json(true));
    // Commands of one connection are handled in order, so this answer proves that the preceding
    // change is done. That is why the disconnect count can be checked without a wait.
    EXPECT_EQ(contents(c.request(true, "get_accept_remote_connections")), Json(false));
    EXPECT_EQ(devices.disconnects.load(), 1);
    EXPECT_TRUE(notes.next([](const Json& m) {
        return m["contents"].get<std::string>().find("Rejects remote connections to devices\n\n") !=
               std::string::npos;
    }));

    // The number 1 is accepted as well and stored as true. Switching on disconnects nobody, so the
    // count stays at 1.
    c.request(false, "set_accept_remote_connections", Json::array({1}));
    EXPECT_EQ(contents(c.request(true, "get_accept_remote_connections")), Json(true));
    EXPECT_EQ(devices.disconnects.load(), 1);
}

TEST_F(AdminTest, ClientsOfOtherComputersCannotChangeTheService) {
    // Makes the server treat the loopback client as one from another computer.
    local = false;
    start_server();
    AdminClient& c = connect();
    c.request(false, "set_accept_remote_connections", Json::array({false}));
    c.request(false, "set_autostart", Json::array({1}));
    c.request(false, "restart");
    // This command is answered even when refused, with false. The three before it ask for no
    // answer, so their refusal shows just in the unchanged values below.
    EXPECT_EQ(contents(c.request(true, "stop_if_unused")), Json(false));
    // Still the number 1 of a fresh start: the refused change was not stored at all, not even as
    // true.
    EXPECT_EQ(contents(c.request(true, "get_accept_remote_connections")), Json(1));
    EXPECT_EQ(contents(c.request(true, "get_autostart")), Json(false));
    EXPECT_EQ(control.stops.load(), 0);
    EXPECT_EQ(control.restarts.load(), 0);
    EXPECT_EQ(devices.disconnects.load(), 0);
}

TEST_F(AdminTest, StopIfUnusedDecisions) {
    LogCapture log;
    start_server();
    AdminClient& c = connect();
    std::atomic<bool> decision{true};
    // The callback may run on a server thread, so the decision it reads is atomic.
    server->register_shutdown_decision_maker([&] { return decision.load(); });

    // Each refusal is tried with the other conditions in favour of stopping. Here the state is
    // running and the decision maker agrees, so autostart alone can cancel.
    control.autostart = true;
    EXPECT_EQ(contents(c.request(true, "stop_if_unused")), Json(false));
    EXPECT_TRUE(log.contains("Stop cancelled: Auto start server"));
    control.autostart = false;

    server->set_state(ServerState::updating);
    EXPECT_EQ(contents(c.request(true, "stop_if_unused")), Json(false));
    EXPECT_TRUE(log.contains("Stop cancelled: not running"));
    server->set_state(ServerState::running);

    // Autostart is off and the state is running again, so this refusal can come just from the
    // decision maker.
    decision = false;
    EXPECT_EQ(contents(c.request(true, "stop_if_unused")), Json(false));
    // Checked after all three refusals: none of them reached the control.
    EXPECT_EQ(control.stops.load(), 0);

    decision = true;
    EXPECT_EQ(contents(c.request(true, "stop_if_unused")), Json(true));
    // The answer may arrive before the service is told to stop, so the call has to be waited for.
    EXPECT_TRUE(wait_until([&] { return control.stops == 1; }));
    EXPECT_TRUE(log.contains("Stop request approved, stopping..."));
}

TEST_F(AdminTest, SetAutostartTakesOneOrTrueAndRefusesWrongArguments) {
    LogCapture log;
    start_server();
    AdminClient& c = connect();
    // The order of the cases matters: refused arguments leave the value of the case before them.
    // For example [1.0] sets true, and ["1"] after it is refused, so true is still expected. [2]
    // is accepted but means false, because a number switches on just when it equals 1.
    struct Case {
        Json args;
        bool expected;
    } cases[] = {
        {Json::array({1}), true},       {Json::array({0}), false},   {Json::array({true}), true},
        {Json::array({2}), false},      {Json::array({1.0}), true},  {Json::array({"1"}), true}, // refused
        {Json::array(), true},          {Json::array({1, 2}), true},                             // refused
        {Json::array({nullptr}), true},                                                          // refused
    };
    for (const auto& k : cases) {
        c.request(false, "set_autostart", k.args);
        // The answered query also makes sure that the unanswered command before it has been
        // handled.
        EXPECT_EQ(contents(c.request(true, "get_autostart")), Json(k.expected)) << k.args.dump();
    }
    EXPECT_TRUE(log.contains("Admin command set_autostart with wrong arguments: [\"1\"]"));

    server->set_state(ServerState::updating); // only while running
    // Ignored in this state, so the true left by the last case survives.
    c.request(false, "set_autostart", Json::array({0}));
    EXPECT_EQ(contents(c.request(true, "get_autostart")), Json(true));

    // `autostart` is still true underneath, so the false below can come just from handling the
    // exception.
    control.fail_reading = true; // an unreadable setting reads as false
    EXPECT_EQ(contents(c.request(true, "get_autostart")), Json(false));
}

TEST_F(AdminTest, StatusMessagesCarryTheStatusTextUnchanged) {
    // Filled before the server starts, so no other thread reads the lists yet and no lock is
    // needed.
    devices.devices = {{"Box", "1234567890123"}};
    devices.clients = {"192.0.2.5"};
    start_server();
    AdminClient& c = connect();
    Notifications notes;
    notes.attach(c);
    // The default "" lets the test pass over messages that carry no state.
    const auto running = notes.next([](const Json& m) { return m.value("state", "") == "running"; });
    ASSERT_TRUE(running);
    EXPECT_EQ((*running)["type"], "notification");
    // The whole text is compared, blank lines included, because clients receive it as it stands.
    // The port is chosen at run time and must be put in.
    EXPECT_EQ((*running)["contents"], "Server ver. 9.9.9 running on 127.0.0.1 port " +
                                          std::to_string(server->port()) +
                                          "\n\nAccepts remote connections to devices.\n\n"
                                          "Plugged devices:\nBox with SN:1234567890123\n\n"
                                          "Connected clients:\n192.0.2.5\n\n"
                                          "\nStatus: running\n");

    // The description is set before the state. In the reverse order a heartbeat in between could
    // send "updating" with another text, and `next` would pick that message.
    server->set_special_description("Updating\n\nplease wait");
    server->set_state(ServerState::updating);
    const auto special = notes.next([](const Json& m) { return m.value("state", "") == "updating"; });
    ASSERT_TRUE(special);
    // The special text replaces the normal one completely, without version header or status line.
    EXPECT_EQ((*special)["contents"], "Updating\n\nplease wait");
}

TEST_F(AdminTest, StatusLeavesOutIpv4LoopbackWhenListeningOnMore) {
    devices.clients = {};
    start_server([] {
        return std::vector<IpAddressInfo>{IpAddressInfo("127.0.0.1", "lo"), IpAddressInfo("::1", "lo")};
    });
    // The second socket may come up after start() returns, and the description names the addresses
    // being listened on at that moment.
    ASSERT_TRUE(wait_until([&] { return server->listening_addresses().size() == 2; }));
    const std::string text = server->normal_description();
    EXPECT_TRUE(text.starts_with("Server ver. 9.9.9 running on ::1 port ")) << text;
    // An empty list prints "None" and a single line break, whereas a filled list is followed by a
    // blank line.
    EXPECT_NE(text.find("Plugged devices:\nNone\nConnected clients:\nNone\n"), std::string::npos) << text;
}

TEST_F(AdminTest, RestartAnnouncesItselfThenRestartsTheService) {
    start_server();
    AdminClient& c = connect();
    Notifications notes;
    notes.attach(c);
    c.request(false, "restart");
    EXPECT_TRUE(notes.next([](const Json& m) {
        return m["contents"].get<std::string>().ends_with("\nStatus: Restarting...\n");
    }));
    // The fake just counts the call, so the server keeps running and TearDown can stop it as
    // usual.
    EXPECT_TRUE(wait_until([&] { return control.restarts == 1; }));
}

TEST_F(AdminTest, MalformedAndUnknownCommandsAreDroppedWithoutAnswer) {
    LogCapture log;
    start_server();
    // A bare socket is used because these frames have to go out exactly as written.
    Socket raw(AddressFamily::V4, SocketKind::Stream);
    raw.set_timeout(5.0);
    raw.connect(make_address("127.0.0.1", server->port()));
    // In turn: no JSON, too few elements, positional and named arguments swapped, an object
    // instead of an array, and a well-formed command with an unknown name. writefull frames each
    // one properly, so the connection stays in step and the next command can still be read.
    for (const char* bad : {"not json", "[1, 2]", "[\"get_autostart\", {}, []]", "{}", "[\"bogus\", [], {}]"})
        ASSERT_TRUE(writefull(raw, bad));
    ASSERT_TRUE(writefull(raw, R"(["get_autostart", [], {}])"));
    // Status messages come and go; the first answer must be the one to get_autostart.
    for (;;) {
        const std::string frame = readfull(raw);
        if (frame.find("\"result\"") != std::string::npos) {
            // Compared as raw text, so the spacing of the answer counts too.
            EXPECT_EQ(frame, R"({"type":"result", "contents":false})");
            break;
        }
    }
    EXPECT_TRUE(log.contains("Admin command is not JSON:"));
    EXPECT_TRUE(log.contains("Malformed admin command: [1, 2]"));
    EXPECT_TRUE(log.contains("Received admin command: (get_autostart, [], {})"));
}

TEST_F(AdminTest, AnnouncementsFollowTheListeningSockets) {
    start_server();
    // Read without a wait: the announcement must be in place when start() returns. The fixture's
    // connect() relies on the same.
    const auto announced = beacon.announces();
    ASSERT_EQ(announced.size(), 1u);
    const ServiceInfo& a = announced[0];
    EXPECT_EQ(a.ip, "127.0.0.1");
    EXPECT_EQ(a.port, server->port());
    EXPECT_EQ(a.uuid, server->uuid());
    // The dots of the address become hyphens in the name, where dots separate the labels.
    EXPECT_EQ(a.name, "Admin: 127-0-0-1:" + std::to_string(server->port()) + " " + server->uuid() +
                          "._kolvrane_admin._tcp.local.");
    EXPECT_EQ(a.type, ADMIN_SERVICE_TYPE);
    EXPECT_EQ(a.properties.at("server_version"), "9.9.9");
    EXPECT_DOUBLE_EQ(a.interval_seconds, 0.5);
    server->stop();
    // stop() alone does not promise that the server has finished; after join() the announcements
    // must be gone.
    server->join();
    EXPECT_TRUE(beacon.announces().empty());
}

TEST_F(AdminTest, AnnouncementsFollowInterfacesThatComeAndGo) {
    std::mutex mutex;
    std::vector<IpAddressInfo> addresses = loopback4();
    AdminServer::AdminOptions options;
    // The server calls this from its own thread while the test edits the list, so both sides take
    // the mutex.
    options.server.addresses = [&] {
        std::lock_guard lock(mutex);
        return addresses;
    };
    // The list is asked for again every 0.02 s, so changes show up well within the waits below.
    options.server.refresh_seconds = 0.02;
    server = std::make_unique<AdminServer>(devices, beacon, control, "9.9.9", options);
    server->start();
    auto announced_ips = [&] {
        std::set<std::string> ips;
        for (const auto& a : beacon.announces())
            ips.insert(a.ip);
        return ips;
    };
    EXPECT_EQ(announced_ips(), std::set<std::string>{"127.0.0.1"});
    {
        std::lock_guard lock(mutex);
        addresses.emplace_back("::1", "lo");
    }
    EXPECT_TRUE(wait_until([&] { return announced_ips() == std::set<std::string>{"127.0.0.1", "::1"}; }));
    {
        std::lock_guard lock(mutex);
        addresses.erase(addresses.begin());
    }
    EXPECT_TRUE(wait_until([&] { return announced_ips() == std::set<std::string>{"::1"}; }));
    {
        std::lock_guard lock(mutex);
        addresses.clear(); // no address at all: the last announcements stay until one comes back
    }
    // Waits until the server has noticed the empty list. Checking the announcements earlier would
    // pass even if they were withdrawn a moment later.
    EXPECT_TRUE(wait_until([&] { return server->listening_addresses().empty(); }));
    EXPECT_EQ(announced_ips(), std::set<std::string>{"::1"});
    server.reset(); // before the address list it reads goes away
}

TEST(AdminClient, UnreachableServiceEndsAtOnce) {
    ServiceInfo s;
    s.ip = "127.0.0.1";
    {
        Socket probe(AddressFamily::V4, SocketKind::Stream); // a port nobody listens on
        // Port 0 lets the system pick a free port. The socket closes at the end of the block, so
        // connecting to that port is refused at once.
        probe.bind(make_address("127.0.0.1", 0));
        s.port = probe.local_address().port;
    }
    AdminClient c(s);
    // The ServiceInfo has no "server_version" property, so the client falls back to this fixed
    // version.
    EXPECT_EQ(c.server_version(), "1.0.65");
    std::atomic<int> disconnects{0};
    c.on_disconnect_event.connect([&](const ServiceInfo&) { ++disconnects; });
    EXPECT_FALSE(c.request(true, "get_autostart").has_value()); // before start: no connection
    c.start();
    // A second start must change nothing; a second connection attempt would report another
    // disconnect.
    c.start();
    ASSERT_TRUE(wait_until([&] { return disconnects == 1; }));
    EXPECT_FALSE(c.is_connected());
    // Without a connection even a request that wants no answer returns empty, where a connected
    // client returns true.
    EXPECT_FALSE(c.request(false, "update").has_value());
}

TEST_F(AdminTest, StopEndsABlockedReaderAndFiresDisconnectOnce) {
    start_server();
    // Lives outside the block because the client's thread writes to it until that thread is
    // joined.
    std::atomic<int> disconnects{0};
    {
        AdminClient& c = connect();
        c.on_disconnect_event.connect([&](const ServiceInfo& s) {
            EXPECT_EQ(s.uuid, server->uuid());
            ++disconnects;
        });
        // The client's thread is waiting for data at this point; stop() has to wake it.
        c.stop();
        ASSERT_TRUE(wait_until([&] { return disconnects == 1; }));
        EXPECT_FALSE(c.is_running());
        EXPECT_FALSE(c.request(true, "get_autostart").has_value());
        // Stopping again must not fire the event a second time. The final count is taken after the
        // thread has been joined, so a late second event would be seen.
        c.stop();
        clients.clear(); // joins the thread
    }
    EXPECT_EQ(disconnects.load(), 1);
}

TEST_F(AdminTest, ClientBuiltFromTheHeardAnnouncementTalksToTheService) {
    BeaconServer::Options beacon_options;
    beacon_options.interval_seconds = 0.05;
    BeaconServer announcing(beacon_options);
    // The service announces through a beacon that really sends.
    AdminServer::AdminOptions options;
    options.server.addresses = loopback4;
    // Given the sending beacon in place of the fixture's, which is never started.
    AdminServer service(devices, announcing, control, "2.3.4", options);
    service.start();
    announcing.start();

    BeaconBrowser browser;
    net_test::RecordingListener heard;
    // Registered before the browser starts, so the type has a handler when the first datagram
    // arrives.
    browser.register_service_handler(ADMIN_SERVICE_TYPE, &heard);
    browser.start();
    ASSERT_TRUE(heard.wait_count(true, service.uuid(), 1));
    ServiceInfo found;
    // Other processes may announce the same type on the shared port, so the service is picked by
    // its uuid.
    for (const auto& e : heard.events())
        if (e.service.uuid == service.uuid())
            found = e.service;
    std::set<std::string> names;
    for (const auto& t : frame::live_threads())
        names.insert(t.name);
    for (const char* name : {"BeaconBrowser", "BeaconBrowserNotifier", "BeaconServer", "AdminServer",
                             "MultiInterfaceServer-Processing", "Sender", "Admin server Heartbeat"})
        EXPECT_TRUE(names.count(name)) << name;

    AdminClient c(found);
    // The version has travelled through the datagram: it was given to the service and is read here
    // from the heard announcement.
    EXPECT_EQ(c.server_version(), "2.3.4");
    c.start();
    ASSERT_TRUE(wait_until([&] { return c.is_connected(); }));
    EXPECT_EQ(contents(c.request(true, "get_accept_remote_connections")), Json(1));
    c.stop();
    // The browser stops before the listener is unregistered and destroyed, and the service stops
    // before the beacon it announces through.
    browser.stop();
    browser.unregister_service_handler(&heard);
    service.stop();
    announcing.stop();
}

// A service played with the bare socket, so that the test decides when each answer leaves.
class RawServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        listener = Socket(AddressFamily::V4, SocketKind::Stream);
        listener.set_receive_buffer(64 * 1024); // inherited: a peer that stops reading fills up soon
        listener.bind(make_address("127.0.0.1", 0));
        listener.listen(1);
        // Limits the wait in accept(), so a client that never connects cannot block the test for
        // good.
        listener.set_timeout(5.0);
        service.ip = "127.0.0.1";
        service.port = listener.local_address().port;
    }
    // Starts `client` and accepts its connection.
    Socket connect(AdminClient& client) {
        client.start();
        auto accepted = listener.accept();
        accepted->first.set_timeout(5.0);
        EXPECT_TRUE(wait_until([&] { return client.is_connected(); }));
        // The socket sits inside the accepted pair, so it has to be moved out explicitly.
        return std::move(accepted->first);
    }
    Socket listener;
    ServiceInfo service;
};

TEST_F(RawServiceTest, LateAnswerIsNeverTakenForTheNextRequest) {
    LogCapture log;
    AdminClient::Options options;
    options.answer_timeout = 0.2;
    // Much longer than the answer timeout, so the late answer below still falls within the window.
    options.late_answer_window = 5.0;
    AdminClient client(service, options);
    Socket peer = connect(client);
    EXPECT_FALSE(client.request(true, "get_autostart").has_value());
    // Takes the first request off the stream, so that the next frame read is the second one.
    EXPECT_NE(readfull(peer).find("get_autostart"), std::string::npos);

    std::optional<Json> second;
    // request() blocks until its answer comes, and the test has to play the service meanwhile, so
    // it runs on a thread of its own.
    std::thread asker([&] { second = client.request(true, "get_accept_remote_connections"); });
    // The late answer leaves once the next request is here, or once it has not come for a moment:
    // either way it must not pass for that request's answer.
    std::string next;
    peer.set_timeout(0.5);
    try {
        // With a callback that returns false, a timeout ends the read with ReadStopped. `next`
        // then stays empty, which means that the client is holding its second request back.
        next = readfull(peer, [] { return false; });
    } catch (const ReadStopped&) {
    }
    writefull(peer, R"({"type": "result", "contents": "late"})");
    peer.set_timeout(5.0);
    // Reads the second request now if it had not come before the late answer went out. Either way
    // "fresh" is sent after that request has been seen.
    if (next.empty())
        next = readfull(peer);
    EXPECT_NE(next.find("get_accept_remote_connections"), std::string::npos);
    writefull(peer, R"({"type": "result", "contents": "fresh"})");
    // Joined before `second` is read, because the other thread writes it.
    asker.join();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ((*second)["contents"], "fresh");
    EXPECT_TRUE(log.contains("AdminClient: late answer dropped:"));
    client.stop();
}

// A request reads its own answer: status messages that come before it still reach the callbacks,
// on the client thread and in order, and a broken frame ends the connection instead of the
// stream being read on out of step.
TEST_F(RawServiceTest, ARequestReadingItsAnswerPassesStatusMessagesToTheClientThread) {
    AdminClient client(service);
    std::mutex mutex;
    std::vector<std::string> heard;
    std::set<std::thread::id> threads;
    client.on_notification.connect([&](AdminClient*, const Json& message) {
        std::lock_guard lock(mutex);
        heard.push_back(message["contents"].get<std::string>());
        threads.insert(std::this_thread::get_id());
    });
    std::atomic<int> disconnects{0};
    client.on_disconnect_event.connect([&](const ServiceInfo&) { ++disconnects; });
    Socket peer = connect(client);
    std::thread answerer([&] {
        EXPECT_NE(readfull(peer).find("get_autostart"), std::string::npos);
        writefull(peer, R"({"type": "notification", "contents": "one"})");
        writefull(peer, R"({"type": "notification", "contents": "two"})");
        writefull(peer, R"({"type": "result", "contents": "answer"})");
    });
    const auto answer = client.request(true, "get_autostart");
    answerer.join();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["contents"], "answer");
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return heard.size() == 2;
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(heard, (std::vector<std::string>{"one", "two"}));
        EXPECT_EQ(threads.size(), 1u);
        EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    }

    // A length field outside the limits, read by the request.
    std::thread breaker([&] {
        readfull(peer);
        const char bad[4] = {'\x7f', '\x7f', '\x7f', '\x7f'};
        peer.send(bad, sizeof bad);
    });
    EXPECT_FALSE(client.request(true, "get_autostart").has_value());
    breaker.join();
    EXPECT_TRUE(wait_until([&] { return disconnects == 1; }));
    EXPECT_FALSE(client.is_connected());
}

TEST_F(RawServiceTest, StopDoesNotWaitForAWriteTheServiceStalled) {
    AdminClient client(service);
    Socket peer = connect(client);
    std::atomic<bool> written{false}, stopped{false};
    std::thread writer([&] {
        // 12 MB is far more than the small receive buffer of the peer and the sender's own buffer
        // take up, so the send blocks when nobody reads.
        client.request(false, "update", Json::array({std::string(12 * 1024 * 1024, 'x')}));
        written = true;
    });
    // The frame's length has arrived: the writer is inside its send, which the peer never lets end.
    char header[4];
    std::size_t got = 0;
    // A stream may deliver fewer bytes than asked for, so the four bytes are collected in a loop.
    while (got < sizeof header)
        got += peer.receive(header + got, sizeof header - got);
    std::thread stopper([&] {
        client.stop();
        stopped = true;
    });
    // Both must end: stop() has to return, and the blocked request has to come back too.
    const bool in_time = wait_until([&] { return stopped && written; }, 10);
    // Closing with unread data breaks the connection and frees the writer. Without it the joins
    // below would hang when the test fails.
    if (!in_time)
        peer.close(); // the reset lets the writer go
    stopper.join();
    writer.join();
    // Checked last, after both joins, since destroying a thread that is still joinable ends the
    // whole process.
    EXPECT_TRUE(in_time);
}
