// The simulator's own promises: its configuration, and the admin service that lists the devices.
#include "net/admin_client.h"
#include "support/devsim_fixture.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <vector>

using Json = nlohmann::ordered_json;
using testsupport::DevsimFixture;
using testsupport::wait_until;

TEST(DevsimConfig, FillsFromTheCatalogueAndRefusesBadValues) {
    const auto config = devsim::parse_config(
        {{"server_version", "2.0.0"},
         {"devices", {{{"serial_number", "4200000000023"}, {"faults", {{"drop_after", 3}}}}}}});
    ASSERT_EQ(config.devices.size(), 1u);
    // The entry gives just a serial number and one fault, so both product ids and the name are
    // looked up from the serial number.
    EXPECT_EQ(config.devices[0].product_id, "0xa2d0");
    EXPECT_EQ(config.devices[0].boot_product_id, "0xb2d0");
    EXPECT_EQ(config.devices[0].device_name, "Kolvrane Ostra 32");
    EXPECT_EQ(config.devices[0].faults.drop_after, 3);
    // The JSON names no interfaces, so the list falls back to the loopback alone.
    EXPECT_EQ(config.interfaces, std::vector<std::string>{"lo"});

    // In order: a root that is no object, a serial number too short, one with no catalogue entry,
    // a delay that is no number, a negative delay, an answer that is no object, and a devices
    // value that is no list.
    const Json bad[] = {
        Json::array(),
        {{"devices", {{{"serial_number", "123"}}}}},
        {{"devices", {{{"serial_number", "9990000000000"}}}}},
        {{"devices", {{{"serial_number", "4100000000017"}, {"restart_delay", "soon"}}}}},
        {{"devices", {{{"serial_number", "4100000000017"}, {"faults", {{"answer_delay", -1}}}}}}},
        {{"devices", {{{"serial_number", "4100000000017"}, {"answers", {{"get_x", 5}}}}}}},
        {{"devices", "none"}},
    };
    for (const Json& json : bad)
        EXPECT_THROW(devsim::parse_config(json), devsim::ConfigError) << json.dump();
    testsupport::TempDir dir;
    // Text cut off inside the list must surface as ConfigError too, not as the JSON library's own
    // exception.
    testsupport::write_file(dir / "broken.json", "{\"devices\": [");
    EXPECT_THROW(devsim::load_config((dir / "broken.json").string()), devsim::ConfigError);
    EXPECT_NO_THROW(devsim::load_config(std::string(KOLVRANE_SOURCE_DIR) + "/tools/devsim/devices.json"));
}

class DevsimAdminTest : public DevsimFixture {};

TEST_F(DevsimAdminTest, AdminStatusListsTheServedDevices) {
    auto& sim = start_sim({device_config()}, true);
    ASSERT_NE(sim.admin(), nullptr);
    net::AdminClient client(sim.admin()->get_beacon_announces().at(0));
    std::mutex mutex;
    std::string status;
    client.on_notification.connect([&](net::AdminClient*, const Json& message) {
        std::lock_guard lock(mutex);
        status = message.value("contents", "");
    });
    client.start();
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return status.find("Kolvrane Pellin 16 with SN:4100000000017") != std::string::npos;
    }));
    EXPECT_EQ(client.server_version(), "1.0.80");
    // status and mutex are declared after client and so are destroyed before it; the client is
    // stopped while what its callback captured still exists.
    client.stop();
}

// More devices than one range of ports holds: the simulator adds ranges after it, every device
// serves on a port of its own, and a second run on the same ports starts right after the first
// (whose closed connections still wait out their close).
TEST_F(DevsimAdminTest, HoldsMoreDevicesThanOneRangeAndStartsAgainAtOnce) {
    net::PortRangeManager range(42100, 42104);
    net::MultiInterfaceServerOptions options;
    options.ports = &range;
    std::vector<devsim::DeviceConfig> devices;
    for (int k = 0; k < 10; ++k) {
        auto d = device_config();
        d.serial_number = std::to_string(4100000000100LL + k);
        devices.push_back(d);
    }
    for (int run = 0; run < 2; ++run) {
        auto& sim = start_sim(devices, false, options);
        std::set<int> ports;
        std::vector<net::Socket> clients;
        for (auto* device : sim.devices()) {
            ASSERT_GT(device->port(), 0);
            ports.insert(device->port());
            clients.emplace_back(net::AddressFamily::V4, net::SocketKind::Stream);
            clients.back().set_timeout(5.0);
            clients.back().connect(net::make_address("127.0.0.1", device->port()));
        }
        EXPECT_EQ(ports.size(), devices.size());
        EXPECT_TRUE(ports.count(42100)) << "run " << run;
        EXPECT_GE(*ports.rbegin(), 42104) << "the later devices use an added range";
        // Closed from the simulator's side first, its ports keep connections in TIME_WAIT.
        ASSERT_TRUE(wait_until([&] { return sim.client_addresses().size() == devices.size(); }));
        sim.stop();
        clients.clear();
        stop_sim();
    }
}
