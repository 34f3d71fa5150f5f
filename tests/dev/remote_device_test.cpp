#include "dev/remote_device.h"
#include "dev/request_failures.h"
#include "frame/locations.h"
#include "net/framing.h"
#include "support/devsim_fixture.h"
#include "toolkit/json_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

using dev::RemoteDevice;
using Json = nlohmann::ordered_json;
using testsupport::DevsimFixture;
using testsupport::LogCapture;
using testsupport::wait_until;

namespace {

net::ServiceInfo announcement_with(std::map<std::string, std::string> properties) {
    net::ServiceInfo s;
    s.ip = "127.0.0.1";
    s.port = 1;
    s.uuid = "u-1";
    s.name = "dev";
    s.type = net::CONTROL_SERVICE_TYPE;
    s.properties = {{"serial_number", "4100000000017"},
                    {"mode", "app"},
                    {"device_name", "Pellin 16"},
                    {"hardware_version", "2.1"},
                    {"firmware_version", "1.0"},
                    {"connection_type", "usb"},
                    {"vendor_id", "0x4b4c"},
                    {"product_id", "0xa2c0"},
                    {"server_version", "1.0.80"}};
    for (auto& [k, v] : properties) {
        if (v == "<none>")
            s.properties.erase(k);
        else
            s.properties[k] = v;
    }
    return s;
}

/// Counts observer deliveries by packet type.
struct Recorder : toolkit::Observer<const Json&> {
    std::atomic<int> cyclic{0}, notifications{0};
    void _observer_update(toolkit::Observable<const Json&>&, const Json& packet) override {
        (packet["type"] == "cyclic" ? cyclic : notifications)++;
    }
};

} // namespace

TEST(RemoteDeviceIdentity, ReadsTheAnnouncement) {
    struct Case {
        std::map<std::string, std::string> properties;
        std::string server_version;
        dev::ConnectionType type;
    };
    // A missing server version reads as 1.0.65. The connection type is compared without regard to
    // case but as a whole word: "usb-c" falls to TB, so a prefix test would be wrong.
    const Case cases[] = {
        {{}, "1.0.80", dev::ConnectionType::USB},
        {{{"server_version", "<none>"}}, "1.0.65", dev::ConnectionType::USB},
        {{{"connection_type", "USB"}}, "1.0.80", dev::ConnectionType::USB},
        {{{"connection_type", "tb"}}, "1.0.80", dev::ConnectionType::TB},
        {{{"connection_type", "usb-c"}}, "1.0.80", dev::ConnectionType::TB},
    };
    for (const auto& c : cases) {
        RemoteDevice device(announcement_with(c.properties));
        EXPECT_EQ(device.server_version, c.server_version);
        EXPECT_EQ(device.conn_type_id, c.type);
        // The name is the device name and the serial number run together with nothing between; the
        // announced service name "dev" is not used.
        EXPECT_EQ(device.name, "Pellin 164100000000017");
        EXPECT_EQ(device.to_string(), "Pellin 16 4100000000017 u-1");
        EXPECT_TRUE(device.is_local());
        EXPECT_FALSE(device.is_running());
    }
}

TEST(RemoteDeviceIdentity, MissingPropertyFailsConstruction) {
    LogCapture log;
    for (const char* key : {"product_id", "serial_number", "connection_type"}) {
        EXPECT_THROW(RemoteDevice(announcement_with({{key, "<none>"}})), dev::MissingPropertiesError) << key;
    }
    EXPECT_TRUE(log.contains("RemoteDevice: necessary properties not provided."));
}

TEST(RemoteDeviceIdentity, RequestBeforeStartReturnsNone) {
    RemoteDevice device(announcement_with({}));
    EXPECT_EQ(device.request("get_firmware"), std::nullopt);
    // On a live connection this command returns true without an answer; with no connection even it
    // yields nothing.
    EXPECT_EQ(device.request("restart_app"), std::nullopt);
}

TEST(RequestFailures, RecorderAndRestorePoints) {
    testsupport::FreshSettings settings;
    dev::register_error();
    dev::start_looking_for_errors();
    EXPECT_FALSE(dev::has_error_occurred());
    dev::register_error();
    EXPECT_TRUE(dev::has_error_occurred());
    dev::stop_looking_for_errors();
    // The error of the first round must not survive into a new one; the flag would otherwise still
    // be true at the end.
    dev::start_looking_for_errors();
    dev::stop_looking_for_errors();
    dev::register_error(); // disarmed
    EXPECT_FALSE(dev::has_error_occurred());

    const auto before = dev::get_restore_points().size();
    dev::save_restore_point("1.2.0", "1.0.80", "1.4.2");
    // The same three versions again: a duplicate is stored once, so three saves add two points.
    dev::save_restore_point("1.2.0", "1.0.80", "1.4.2");
    dev::save_restore_point("1.3.0", "1.0.80", "1.4.2");
    const Json points = dev::get_restore_points();
    ASSERT_EQ(points.size(), before + 2);
    EXPECT_EQ(points[before],
              Json({{"control_panel", "1.2.0"}, {"manager_server", "1.0.80"}, {"firmware", "1.4.2"}}));
}

class RemoteDeviceTest : public DevsimFixture {
protected:
    // Starts a simulator with this one device, takes the announcement for its serial number and
    // starts a RemoteDevice on it. Yields null when there is no announcement, so callers assert on
    // the result before using it.
    std::shared_ptr<RemoteDevice> connect(devsim::DeviceConfig config = device_config(),
                                          RemoteDevice::Options options = {}) {
        start_sim({config});
        auto info = announcement(config.serial_number);
        if (!info)
            return nullptr;
        auto device = std::make_shared<RemoteDevice>(*info, nullptr, options);
        // Connected before start(), so that a connection lost early is counted too. The lambda
        // holds the fixture's this, so the device must not outlive the test.
        device->disconnect_event.connect([this](RemoteDevice*) { ++disconnects; });
        device->start();
        return device;
    }
    devsim::SimDevice& simulated() { return sim->device(kSerial); }
    std::atomic<int> disconnects{0};
};

TEST_F(RemoteDeviceTest, AnswersCommandsInOrder) {
    auto device = connect();
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->is_running());
    EXPECT_EQ(device->request("get_firmware"), Json("1.4.2"));
    // A command without answer returns the write status at once.
    EXPECT_EQ(device->request("set_cyclic_reports", Json::array({false})), Json(true));
    EXPECT_TRUE(device->flush_device_queue());

    // Byte strings travel as integer lists and come back as bytes.
    std::vector<std::uint8_t> payload(48);
    // Values run from 0 to 47 * 5 = 235 without wrapping; from k = 26 (130) on they exceed 127, so
    // a signed conversion on the way would show.
    for (std::size_t k = 0; k < payload.size(); ++k)
        payload[k] = static_cast<std::uint8_t>(k * 5);
    auto echoed = device->request("get_echo", Json::array({toolkit::bytes_value(payload)}));
    ASSERT_TRUE(echoed && echoed->is_binary());
    EXPECT_EQ(std::vector<std::uint8_t>(echoed->get_binary().begin(), echoed->get_binary().end()), payload);

    auto whole = device->request("get_firmware", Json::array(), Json::object(), true);
    ASSERT_TRUE(whole);
    EXPECT_EQ((*whole)["type"], "single");
    EXPECT_EQ((*whole)["contents"], "1.4.2");

    const auto commands = simulated().received_commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front(), "initialize_format");
}

TEST_F(RemoteDeviceTest, FormatDecidesWhichCommandsAreAnswered) {
    auto config = device_config();
    config.answers = {{"do_thing", {{"contents", 7}}}};
    auto device = connect(config);
    ASSERT_TRUE(device);
    // Not described and not "get_": the answer is not awaited, and the stray answer is not
    // taken by the next request.
    EXPECT_EQ(device->request("do_thing"), Json(true));
    EXPECT_EQ(device->request("get_firmware"), Json("1.4.2"));

    // An entry overrides the name rule both ways: a command with a return type is awaited without
    // the "get_" prefix, and a null return type turns the wait off despite it.
    device->update_format({{"do_thing", {{"returns", "int"}}}, {"get_quiet", {{"returns", nullptr}}}});
    EXPECT_EQ(device->request("do_thing"), Json(7));
    EXPECT_EQ(device->request("get_quiet"), Json(true));
    EXPECT_EQ((*device->report_format())["requests"].size(), 2u);
}

TEST_F(RemoteDeviceTest, FailedCommandsReturnNoneAndAreRecorded) {
    LogCapture log;
    auto device = connect();
    ASSERT_TRUE(device);
    dev::start_looking_for_errors();
    EXPECT_EQ(device->request("get_unknown_thing"), std::nullopt); // COMMAND_STATUS
    EXPECT_TRUE(dev::has_error_occurred());
    dev::stop_looking_for_errors();
    EXPECT_TRUE(log.contains("request('get_unknown_thing', [], {}) =>"));

    // A value JSON cannot hold is refused before anything is sent.
    dev::start_looking_for_errors();
    // The JSON library would write NaN as null, so the client has to look for it itself. The
    // refusal is reported as false, not as the empty result of a command that failed on the
    // device.
    EXPECT_EQ(device->request("get_echo", Json::array({std::nan("")})), Json(false));
    EXPECT_TRUE(dev::has_error_occurred());
    dev::stop_looking_for_errors();
    EXPECT_TRUE(log.contains("JSON from arguments failed"));
    EXPECT_EQ(device->request("get_firmware"), Json("1.4.2"));
}

TEST_F(RemoteDeviceTest, RejectionRaises) {
    auto config = device_config();
    config.faults.reject = true;
    auto device = connect(config);
    ASSERT_TRUE(device);
    // EXPECT_THROW checks the type alone. The inner handler checks the text and rethrows, or the
    // outer macro would see no exception.
    EXPECT_THROW(
        {
            try {
                device->request("get_firmware");
            } catch (const dev::RemoteDeviceException& e) {
                EXPECT_STREQ(e.what(), "This device does not accept remote connections!");
                throw;
            }
        },
        dev::RemoteDeviceException);
    EXPECT_EQ(device->request("restart_app"), Json(true)); // no answer awaited, nothing to reject
}

TEST_F(RemoteDeviceTest, LateAnswerIsNeverTakenForTheNextRequest) {
    LogCapture log;
    auto config = device_config();
    config.faults.answer_delay = 1.5;
    RemoteDevice::Options options;
    // The answer comes after 1.5 s and the wait ends at 1.0 s, so the first answer is still due
    // about 0.5 s into the next request.
    options.answer_timeout = 1.0;
    auto device = connect(config, options);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->request("get_echo", Json::array({"first"})), std::nullopt);
    EXPECT_TRUE(log.contains("RemoteDevice.request('get_echo', ['first'], {}) => no single response"));
    simulated().set_faults({});
    // The late "first" arrives while "second" waits, or before: either way it is dropped.
    EXPECT_EQ(device->request("get_echo", Json::array({"second"})), Json("second"));
    // Shows that the pairing stays in step: had "first" been taken for "second", this request
    // would get "second".
    EXPECT_EQ(device->request("get_echo", Json::array({"third"})), Json("third"));
    EXPECT_TRUE(log.wait_for("late answer dropped"));
}

TEST_F(RemoteDeviceTest, SilentDeviceTimesOutAndRecovers) {
    auto config = device_config();
    config.faults.never_answer = true;
    RemoteDevice::Options options;
    // Two requests go unanswered, each for 0.1 s, and their answers stay expected for a while. The
    // window of 0.3 s keeps that short against the 5 s wait below.
    options.answer_timeout = 0.1;
    options.late_answer_window = 0.3;
    auto device = connect(config, options);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->request("get_firmware"), std::nullopt);
    EXPECT_EQ(device->request("get_firmware"), std::nullopt);
    simulated().set_faults({});
    // Answers lost for good stop being expected once the window has passed.
    EXPECT_TRUE(wait_until([&] { return device->request("get_firmware") == Json("1.4.2"); }, 5));
}

TEST_F(RemoteDeviceTest, DisconnectFiresOnceAndTheDeviceCanStartAgain) {
    auto config = device_config();
    config.faults.drop_after = 3; // initialize_format, get_firmware, then dropped
    RemoteDevice::Options options;
    options.answer_timeout = 1.0;
    auto device = connect(config, options);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->request("get_firmware"), Json("1.4.2"));
    EXPECT_EQ(device->request("get_firmware"), std::nullopt);
    ASSERT_TRUE(wait_until([&] { return disconnects == 1 && !device->is_connected(); }));
    EXPECT_FALSE(device->is_running());

    simulated().set_faults({});
    device->start();
    EXPECT_TRUE(device->is_running());
    EXPECT_EQ(device->request("get_firmware"), Json("1.4.2"));
    device->stop();
    // A deliberate stop() fires the event as well, once for the connection it ends.
    ASSERT_TRUE(wait_until([&] { return disconnects == 2; }));
    device->stop();
    EXPECT_FALSE(wait_until([&] { return disconnects > 2; }, 0.2));
}

TEST_F(RemoteDeviceTest, ReportsNotificationsAndUnknownPackets) {
    auto device = connect();
    ASSERT_TRUE(device);
    Recorder recorder;
    device->add_observer(&recorder);
    std::mutex text_mutex;
    std::string self_test;
    // The listener and the polling test share the text, hence the lock on both sides. The contents
    // arrive as bytes, possibly in several packets, and are joined before the search.
    device->unknown_packet_event.connect([&](RemoteDevice*, const Json& packet) {
        std::lock_guard lock(text_mutex);
        const auto& bytes = packet["contents"].get_binary();
        self_test.append(bytes.begin(), bytes.end());
    });

    device->request("set_cyclic_reports", Json::array({true}));
    EXPECT_TRUE(wait_until([&] { return recorder.cyclic >= 3; }));
    device->disable_cyclic_reports();
    device->flush_device_queue();
    wait_until([] { return false; }, 0.1); // deliveries queued before the switch drain
    // The baseline for both later checks: at most one more report while switched off, at least
    // three more once switched on again.
    const int seen = recorder.cyclic;
    device->send_notification("hello");
    EXPECT_TRUE(wait_until([&] { return recorder.notifications == 1; }));
    EXPECT_LE(recorder.cyclic - seen, 1);
    device->enable_cyclic_reports();
    EXPECT_TRUE(wait_until([&] { return recorder.cyclic >= seen + 3; }));

    device->request("set_self_test_start");
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard lock(text_mutex);
        return self_test.find("Self test passed\n") != std::string::npos;
    }));
    // The recorder and the text are declared after the device and are destroyed before it, so the
    // observer is taken off first.
    device->delete_observer(&recorder);
    device->stop();
    // The read loop fires this event as it ends; waiting for it keeps the unknown-packet listener
    // from touching a destroyed mutex.
    wait_until([&] { return disconnects == 1; });
}

TEST_F(RemoteDeviceTest, ExportsAGivenReportFormat) {
    // This version becomes the suffix of the exported file name, which the path below relies on.
    settingskit::settings().set("CP_VERSION", "1.0.0");
    auto config = device_config();
    start_sim({config});
    auto info = announcement();
    ASSERT_TRUE(info);
    RemoteDevice device(*info);
    Json format = RemoteDevice::default_report_format();
    format["requests"]["get_level"] = {{"returns", "int"}};
    device.start(format);
    const auto file = std::filesystem::path(frame::get_panel_base_path("panels")) / "report_format_1.0.0";
    EXPECT_EQ(Json::parse(testsupport::read_file(file))["requests"]["get_level"]["returns"], "int");
    device.stop();
}

TEST_F(RemoteDeviceTest, MessageTooLargeForOneFrameKeepsTheConnection) {
    LogCapture log;
    auto device = connect();
    ASSERT_TRUE(device);
    // The text alone already fills the limit; the command name and the JSON around it push the
    // message over.
    const std::string huge(static_cast<std::size_t>(net::kMaxFrameSize), 'x');
    EXPECT_EQ(device->request("get_echo", Json::array({huge})), std::nullopt);
    // This command awaits no answer, yet the result is not true: nothing was sent.
    EXPECT_EQ(device->request("set_thing", Json::array({huge})), std::nullopt);
    EXPECT_TRUE(log.contains("RemoteDevice.request('get_echo') => not sent, too large"));
    EXPECT_TRUE(device->is_running());
    EXPECT_EQ(device->request("get_firmware"), Json("1.4.2"));
    EXPECT_EQ(disconnects, 0);
}

// Two threads call start() on the same dropped device, one of them from inside its disconnect
// event. A start() that held its lock while waiting for the listener to finish would never return;
// the test passes when both return and share one new connection.
TEST_F(RemoteDeviceTest, DisconnectListenerThatStartsAgainRacesAnotherStart) {
    auto config = device_config();
    config.faults.drop_after = 2; // initialize_format, then the next command is dropped
    start_sim({config});
    auto info = announcement();
    ASSERT_TRUE(info);
    RemoteDevice::Options options;
    options.answer_timeout = 0.3;
    // Before the device: its read loop may call the listener once more while it is destroyed.
    std::atomic<bool> in_listener{false}, listener_done{false}, other_done{false};
    auto device = std::make_shared<RemoteDevice>(*info, nullptr, options);
    // Each connection begins with one initialize_format, so counting those commands counts the
    // connections the simulator has seen.
    auto connections = [&] {
        const auto names = simulated().received_commands();
        return static_cast<int>(std::count(names.begin(), names.end(), "initialize_format"));
    };
    device->disconnect_event.connect([&](RemoteDevice* d) {
        // Lets the body run for the first disconnect alone; a later event, such as one during
        // destruction, returns at once.
        if (in_listener.exchange(true))
            return;
        // The other start() (a UI thread, say) takes the start lock first: it connects, or,
        // holding the lock, waits for this very thread.
        wait_until([&] { return connections() >= 2; }, 1.0);
        d->start();
        listener_done = true;
    });
    device->start();
    EXPECT_EQ(device->request("get_firmware"), std::nullopt); // the connection is dropped
    simulated().set_faults({});
    std::thread other([&] {
        wait_until([&] { return in_listener.load(); });
        device->start();
        other_done = true;
    });
    if (!wait_until([&] { return listener_done && other_done; }, 10)) {
        // Deadlocked: the threads and the device cannot be let go.
        other.detach();
        // A reference that is never released keeps the destructor from running while a thread is
        // still inside start().
        new std::shared_ptr<RemoteDevice>(device);
        FAIL() << "start() from the disconnect listener and another thread deadlocked";
    }
    other.join();
    EXPECT_TRUE(device->is_running());
    EXPECT_EQ(device->request("get_firmware"), Json("1.4.2"));
    // One connection from the first start() and one from whichever start() came first after the
    // drop; the other found the device running.
    EXPECT_EQ(connections(), 2);
}

// A peer written with the bare socket: it shows exactly what is on the wire and sends what no
// well-behaved server would.
class RawPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        listener = net::Socket(net::AddressFamily::V4, net::SocketKind::Stream);
        listener.set_receive_buffer(64 * 1024); // inherited: a peer that stops reading fills up soon
        listener.bind(net::make_address("127.0.0.1", 0));
        listener.listen(1);
    }
    std::shared_ptr<RemoteDevice> device(RemoteDevice::Options options = {}) {
        auto info = announcement_with({});
        info.port = listener.local_address().port;
        auto d = std::make_shared<RemoteDevice>(info, nullptr, options);
        d->disconnect_event.connect([this](RemoteDevice*) { ++disconnects; });
        return d;
    }
    net::Socket accept() {
        listener.set_timeout(5.0);
        auto client = listener.accept();
        client->first.set_timeout(5.0);
        return std::move(client->first);
    }
    /// The device started and its connection accepted, the format read.
    net::Socket started(RemoteDevice& d) {
        std::thread starter([&] { d.start(); });
        net::Socket peer = accept();
        starter.join();
        // Takes the format message off the stream; a test's next read would otherwise get it in
        // place of its request.
        net::readfull(peer);
        return peer;
    }
    /// Sends a frame the peer never reads whole, on a thread; `returned` once the request ends.
    std::thread stalled_request(RemoteDevice& d, net::Socket& peer) {
        // The command awaits no answer, so a stall is in its send: 12 MiB is far more than the 64
        // KiB receive buffer, and the peer reads just the header.
        std::thread writer([&] {
            result = d.request("restart_app", Json::array({std::string(12 * 1024 * 1024, 'x')}));
            returned = true;
        });
        char header[4]; // once the length is here the writer is inside its send
        std::size_t got = 0;
        while (got < sizeof header)
            got += peer.receive(header + got, sizeof header - got);
        return writer;
    }
    net::Socket listener;
    std::atomic<int> disconnects{0};
    std::atomic<bool> returned{false};
    std::optional<Json> result;
};

TEST_F(RawPeerTest, BadPacketsAreLoggedAndSkipped) {
    LogCapture log;
    auto d = device();
    std::thread starter([&] { d->start(); });
    net::Socket peer = accept();
    starter.join();
    EXPECT_EQ(net::readfull(peer), "[\"initialize_format\",[{\"authorative\": false, \"cyclic_reports\": "
                                   "{\"0x73\": [], \"0x83\": []}, \"requests\": {}}],{}]");

    // An empty frame, broken JSON, a list, an unknown type and a value of 300, which no byte can
    // hold: each is dropped by itself, and the connection goes on.
    net::writefull(peer, "");
    net::writefull(peer, "{not json");
    net::writefull(peer, "[1, 2]");
    net::writefull(peer, "{\"type\": \"mystery\", \"contents\": 1}");
    net::writefull(peer,
                   "{\"type\": \"single\", \"contents\": {\"__class__\": \"bytes\", \"__value__\": [300]}}");
    // A rejection that arrives while nothing waits is kept for the next request.
    net::writefull(peer, "{\"type\": \"rejection\"}");
    // Frames are read in order and the rejection came last, so once it is logged the earlier ones
    // are done and their log lines can be checked without waiting.
    ASSERT_TRUE(log.wait_for("Received rejection"));
    EXPECT_TRUE(log.contains("RemoteDeviceReadLoop: "));
    EXPECT_TRUE(log.contains("mystery"));
    // This command waits for nothing and so leaves the kept rejection in place for get_firmware
    // below.
    EXPECT_EQ(d->request("restart_app"), Json(true));
    EXPECT_EQ(net::readfull(peer), "[\"restart_app\", [], {}]");
    // No one answers this request; the exception comes from the rejection received earlier.
    EXPECT_THROW(d->request("get_firmware"), dev::RemoteDeviceException);

    // The server closes in the middle of a frame: the read loop ends, once.
    const std::string header = net::frame_header(100);
    peer.send(header.data(), header.size());
    peer.send("{\"type\"", 7);
    peer.close();
    ASSERT_TRUE(wait_until([&] { return disconnects == 1; }));
    EXPECT_FALSE(d->is_running());
    EXPECT_EQ(d->request("get_firmware"), std::nullopt);
    EXPECT_EQ(disconnects, 1);
}

TEST_F(RawPeerTest, OversizedFrameEndsTheConnection) {
    auto d = device();
    std::thread starter([&] { d->start(); });
    net::Socket peer = accept();
    starter.join();
    net::readfull(peer);
    const std::string header = net::frame_header(static_cast<std::size_t>(net::kMaxFrameSize));
    // Just the header goes out and the peer stays open, so the declared length alone has to end
    // the connection. A length equal to kMaxFrameSize already counts as too large.
    peer.send(header.data(), header.size());
    EXPECT_TRUE(wait_until([&] { return disconnects == 1; }));
}

// A hostile device service: each misbehaviour ends the connection (or the request) in bounded
// time, with its cause in the log.
TEST_F(RawPeerTest, HostileServicesEndInBoundedTimeWithTheirCauseLogged) {
    struct Case {
        std::string name;
        std::function<void(net::Socket&)> act;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"garbage", [](net::Socket& p) { p.send("\x00\x00\x00\x02garbage", 11); }, "Invalid frame length 2"},
        // The length is a signed number on the wire: all ones is -1.
        {"4 GB header", [](net::Socket& p) { p.send("\xff\xff\xff\xff", 4); }, "Invalid frame length -1"},
        {"2 GB header", [](net::Socket& p) { p.send("\x7f\xff\xff\xff", 4); }, "exceeds the limit"},
        {"trickled frame",
         [](net::Socket& p) {
             const std::string frame = net::encode_frame("{\"type\": \"single\", \"contents\": 1}");
             for (char c : frame) {
                 try {
                     p.send(&c, 1);
                 } catch (const std::exception&) {
                     return; // the device hung up
                 }
                 std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the peer's pace
             }
         },
         "frame not complete within"},
        {"closed mid-frame",
         [](net::Socket& p) {
             const std::string header = net::frame_header(100);
             p.send(header.data(), header.size());
             p.send("{\"type\"", 7);
             p.close();
         },
         "socket connection broken"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        disconnects = 0;
        RemoteDevice::Options options;
        options.receive_timeout = 0.05;
        options.frame_timeout = 0.3;
        auto d = device(options);
        net::Socket peer = started(*d);
        std::thread actor([&] { c.act(peer); });
        const bool ended = wait_until([&] { return disconnects == 1; }, 10);
        if (!ended)
            peer.close();
        actor.join();
        EXPECT_TRUE(ended);
        EXPECT_TRUE(log.wait_for(c.cause)) << log.text();
        EXPECT_FALSE(d->is_running());
    }
}

TEST_F(RawPeerTest, ARequestWaitingForItsAnswerEndsWhenTheConnectionGoes) {
    RemoteDevice::Options options;
    options.answer_timeout = 120; // far beyond the wait below
    auto d = device(options);
    net::Socket peer = started(*d);
    std::thread asker([&] {
        result = d->request("get_firmware");
        returned = true;
    });
    // Reading the request here proves that the asker has sent it before the peer closes.
    EXPECT_EQ(net::readfull(peer), "[\"get_firmware\", [], {}]");
    peer.close();
    const bool in_time = wait_until([&] { return returned.load(); }, 10);
    // On failure stop() is the way out for the asker; joining it could otherwise take the full 120
    // s.
    if (!in_time)
        d->stop();
    asker.join();
    EXPECT_TRUE(in_time);
    EXPECT_EQ(result, std::nullopt);
    // The next connection does not inherit the wake-up.
    std::thread starter([&] { d->start(); });
    net::Socket next = accept();
    starter.join();
    net::readfull(next);
    std::thread answerer([&] {
        EXPECT_EQ(net::readfull(next), "[\"get_firmware\", [], {}]");
        net::writefull(next, "{\"type\": \"single\", \"contents\": \"1.4.2\"}");
    });
    EXPECT_EQ(d->request("get_firmware"), Json("1.4.2"));
    answerer.join();
}

TEST_F(RawPeerTest, StopDoesNotWaitForAWriteThePeerStalled) {
    auto d = device(); // the send limit (10 s) would not end the write within the wait below
    net::Socket peer = started(*d);
    std::thread writer = stalled_request(*d, peer);
    std::atomic<bool> stopped{false};
    // On its own thread, so that a stop() that hangs shows up as a missed limit and the test can
    // still recover.
    std::thread stopper([&] {
        d->stop();
        stopped = true;
    });
    const bool in_time = wait_until([&] { return stopped && returned && disconnects == 1; }, 5);
    if (!in_time)
        peer.close(); // the reset lets the writer go
    stopper.join();
    writer.join();
    EXPECT_TRUE(in_time);
    EXPECT_EQ(result, std::nullopt);
    EXPECT_FALSE(d->is_running());
}

TEST_F(RawPeerTest, WriteToAPeerThatStopsReadingIsBounded) {
    RemoteDevice::Options options;
    options.receive_timeout = 0.05;
    // The write may stall for 0.3 s, far below the 10 s allowed for the wait, so this limit and
    // not the test's own close() has to end it.
    options.send_timeout = 0.3;
    auto d = device(options);
    net::Socket peer = started(*d);
    std::thread writer = stalled_request(*d, peer);
    // The read loop's end fires the event: nothing waits for the stalled writer any more.
    const bool in_time = wait_until([&] { return returned && disconnects == 1; }, 10);
    if (!in_time)
        peer.close();
    writer.join();
    EXPECT_TRUE(in_time);
    EXPECT_EQ(result, std::nullopt);
    EXPECT_FALSE(d->is_running());
}

// Packets that come before and after an answer are read by the request that waits for it, or by
// the read thread once requests pause: observers get them in the order they came, and unknown
// packets still reach their listeners on the read thread, never on the requesting one.
TEST_F(RawPeerTest, PacketsAroundAnAnswerKeepTheirOrderWhoeverReadsThem) {
    auto d = device();
    struct Order : toolkit::Observer<const Json&> {
        std::mutex mutex;
        std::vector<int> seen;
        void _observer_update(toolkit::Observable<const Json&>&, const Json& packet) override {
            std::lock_guard lock(mutex);
            seen.push_back(packet["contents"].get<int>());
        }
    } order;
    d->add_observer(&order);
    std::mutex unknown_mutex;
    std::vector<int> unknown;
    std::vector<std::thread::id> unknown_threads;
    d->unknown_packet_event.connect([&](RemoteDevice*, const Json& packet) {
        std::lock_guard lock(unknown_mutex);
        unknown.push_back(packet["contents"].get<int>());
        unknown_threads.push_back(std::this_thread::get_id());
    });
    net::Socket peer = started(*d);
    const auto packet = [](const char* type, int n) {
        return net::encode_frame("{\"type\": \"" + std::string(type) +
                                 "\", \"contents\": " + std::to_string(n) + "}");
    };
    for (int round = 0; round < 3; ++round) {
        const int base = round * 10;
        std::thread::id asker_id;
        std::optional<Json> answer;
        std::thread asker([&] {
            asker_id = std::this_thread::get_id();
            answer = d->request("get_firmware");
        });
        EXPECT_EQ(net::readfull(peer), "[\"get_firmware\", [], {}]");
        // In one piece: the request reads all of it, the answer in the middle.
        const std::string burst = packet("notification", base + 1) + packet("unknown", base + 1) +
                                  packet("single", base) + packet("notification", base + 2) +
                                  packet("unknown", base + 2);
        peer.send(burst.data(), burst.size());
        asker.join();
        EXPECT_EQ(answer, Json(base));
        // After the answer: the read thread takes over once requests pause.
        const std::string after = packet("notification", base + 3) + packet("unknown", base + 3);
        peer.send(after.data(), after.size());
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard lock(unknown_mutex);
            return unknown.size() == static_cast<std::size_t>(3 * (round + 1));
        }));
        std::lock_guard lock(unknown_mutex);
        EXPECT_EQ(std::count(unknown_threads.begin(), unknown_threads.end(), asker_id), 0);
    }
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(order.mutex);
        return order.seen.size() == 9;
    }));
    EXPECT_EQ(order.seen, (std::vector<int>{1, 2, 3, 11, 12, 13, 21, 22, 23}));
    EXPECT_EQ(unknown, (std::vector<int>{1, 2, 3, 11, 12, 13, 21, 22, 23}));
    d->delete_observer(&order);
    d->stop();
}
