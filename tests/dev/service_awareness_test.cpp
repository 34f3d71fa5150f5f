/*
 * Checks how ServiceAwareness turns network announcements into device objects and reports them as
 * found or lost. The first tests hand announcements straight to add_service and remove_service on
 * a browser that is not started, so every step runs in a fixed order. The fixture tests use a
 * simulated device instead; where its announcements arrive through the running browser, results
 * are polled for with wait_until. Watcher links both kinds: it records what the base class passes
 * to its two hooks, and the tests compare those records with known_devices.
 */
#include "dev/service_awareness.h"
#include "support/devsim_fixture.h"

#include <gtest/gtest.h>

#include <mutex>

using dev::RemoteDevice;
using dev::ServiceAwareness;
using testsupport::DevsimFixture;
using testsupport::LogCapture;
using testsupport::wait_until;

namespace {

// The name also forms the uuid, so "a" gives "uuid-a", the text that the log checks look for.
net::ServiceInfo announced(const std::string& pid, const std::string& serial,
                           const std::string& name = "svc") {
    net::ServiceInfo s;
    s.ip = "127.0.0.1";
    s.port = 2020;
    s.uuid = "uuid-" + name;
    s.name = name;
    s.type = net::CONTROL_SERVICE_TYPE;
    s.properties = {{"serial_number", serial}, {"mode", "app"},           {"device_name", "Pellin 16"},
                    {"hardware_version", "2"}, {"firmware_version", "1"}, {"connection_type", "usb"},
                    {"vendor_id", "0x4b4c"},   {"product_id", pid}};
    // An empty pid stands for an announcement without the property at all, not for one with an
    // empty value.
    if (pid.empty())
        s.properties.erase("product_id");
    return s;
}

/// Records what the base reports; optionally fails inside device_found.
class Watcher : public ServiceAwareness {
public:
    explicit Watcher(net::BeaconBrowser* browser) : ServiceAwareness(net::CONTROL_SERVICE_TYPE, browser) {}
    // The browser calls the overrides below from its own thread: it must stop before they go.
    ~Watcher() override { unregister_from_browser(); }
    // Returns a copy made under the lock, so a test can index it while the browser's thread
    // appends. Entries are only ever appended, so an index stays valid from one call to the next.
    std::vector<std::shared_ptr<RemoteDevice>> found_devices() {
        std::lock_guard lock(m_mutex);
        return m_found;
    }
    std::vector<std::shared_ptr<RemoteDevice>> lost_devices() {
        std::lock_guard lock(m_mutex);
        return m_lost;
    }
    // Read outside the mutex, so set it only where the test's own thread hands over the
    // announcements.
    bool fail_next = false;

protected:
    void device_found(const std::shared_ptr<RemoteDevice>& device) override {
        // The exchange clears the flag before the throw, so exactly one call fails. The throw
        // comes before push_back, so the failed device is missing from m_found.
        if (std::exchange(fail_next, false))
            throw frame::KolvraneError("row could not be built");
        std::lock_guard lock(m_mutex);
        m_found.push_back(device);
    }
    void device_lost(const std::shared_ptr<RemoteDevice>& device) override {
        std::lock_guard lock(m_mutex);
        m_lost.push_back(device);
    }

private:
    std::mutex m_mutex;
    std::vector<std::shared_ptr<RemoteDevice>> m_found, m_lost;
};

} // namespace

TEST(ServiceAwarenessFilter, DecidesInterest) {
    testsupport::FreshSettings settings;
    net::BeaconBrowser browser;
    ServiceAwareness aware(net::CONTROL_SERVICE_TYPE, &browser);
    aware.add_device_id_filter("0xA2C0"); // stored lower-case
    struct Case {
        net::ServiceInfo info;
        bool interesting;
    };
    // Apart from the PID, the rows for one device are alike, so the PID decides. The last row has
    // no properties and must be turned down without an error.
    const Case pid_cases[] = {
        {announced("0xa2c0", "4100000000017"), true},
        {announced("0xA2C0", "4100000000017"), false}, // announcements must write the PID in lower case
        {announced("0xa2d0", "4200000000023"), false},
        {announced("", "4100000000017"), false},
        {net::ServiceInfo{}, false},
    };
    for (const auto& c : pid_cases)
        EXPECT_EQ(aware.is_of_interest(c.info), c.interesting) << c.info.to_datagram();

    // A second call adds to the PID filter and does not replace it.
    aware.add_device_id_filter("0xa2d0");
    EXPECT_TRUE(aware.is_of_interest(announced("0xa2d0", "4200000000023")));
    // Both filters must pass now. 4100000000017 gets through although it differs from the filter
    // value in its last two digits, so this is no comparison of whole serial numbers;
    // 4200000000023 fails although its PID is listed.
    aware.add_device_serial_filter("4100000000000");
    EXPECT_TRUE(aware.is_of_interest(announced("0xa2c0", "4100000000017")));
    EXPECT_FALSE(aware.is_of_interest(announced("0xa2d0", "4200000000023")));
    aware.reset_device_serial_filter();
    EXPECT_TRUE(aware.is_of_interest(announced("0xa2d0", "4200000000023")));

    // The id-code list of the settings decides alone: the PID is not looked at.
    settingskit::settings().set("SUPPORTED_DEVICES_SERIAL", nlohmann::ordered_json::array({"420"}));
    // "420" begins 4200000000023, so that device passes with the unlisted PID 0xffff. The next one
    // has a listed PID, but its serial number begins with 410.
    EXPECT_TRUE(aware.is_of_interest(announced("0xffff", "4200000000023")));
    EXPECT_FALSE(aware.is_of_interest(announced("0xa2c0", "4100000000017")));
    // The id-code list must be out of the way first: it would turn down a 410 serial number by
    // itself and hide what the emptied PID filter does.
    testsupport::FreshSettings reset;
    aware.reset_device_id_filter();
    EXPECT_FALSE(aware.is_of_interest(announced("0xa2c0", "4100000000017")));
}

TEST(ServiceAwarenessFilter, AddAndRemoveKeepKnownDevices) {
    LogCapture log;
    net::BeaconBrowser browser;
    Watcher watcher(&browser);
    watcher.add_device_id_filter("0xa2c0");

    watcher.add_service(announced("0xa2c0", "4100000000017", "a"));
    watcher.add_service(announced("0xa2d0", "4200000000023", "b")); // not of interest
    // The PID passes the filter, so this one gets as far as building the RemoteDevice and fails
    // there for want of vendor_id.
    auto broken = announced("0xa2c0", "4100000000024", "c");
    broken.properties.erase("vendor_id");
    watcher.add_service(broken);
    watcher.fail_next = true;
    watcher.add_service(announced("0xa2c0", "4100000000031", "d"));
    // Only "a" is left of four: "b" is filtered out, "c" fails while being built, and "d" throws
    // before it is recorded. None of these failures leaves add_service; they show in the log
    // alone.
    ASSERT_EQ(watcher.found_devices().size(), 1u);
    EXPECT_EQ(watcher.known_devices().size(), 2u); // "d" was stored before its row failed
    EXPECT_TRUE(
        log.contains("Adding Device Failed for c uuid-c: RemoteDevice: necessary properties not provided.."));
    EXPECT_TRUE(log.contains("Adding Device Failed for d uuid-d: row could not be built."));

    // PID and serial number are those of "a", but the service name differs. Removal goes by the
    // name, so "a" must stay and device_lost must not be called.
    watcher.remove_service(announced("0xa2c0", "4100000000017", "never-reported"));
    EXPECT_TRUE(watcher.lost_devices().empty());
    EXPECT_TRUE(log.contains("Removing of device never-reported uuid-never-reported failed:"));

    watcher.remove_service(announced("0xa2c0", "4100000000017", "a"));
    ASSERT_EQ(watcher.lost_devices().size(), 1u);
    // Compares pointers: the object reported as lost must be the one reported as found, not an
    // equal copy.
    EXPECT_EQ(watcher.lost_devices()[0], watcher.found_devices()[0]);
    EXPECT_EQ(watcher.known_devices().count("a"), 0u);
    EXPECT_TRUE(log.contains("Removed device: Pellin 16 4100000000017 uuid-a"));
}

TEST(ServiceAwarenessFilter, AWaitForBootModeTakesNoApplicationComingBack) {
    net::BeaconBrowser browser;
    Watcher watcher(&browser);
    auto app = announced("0xa2c0", "4100000000017", "app");
    auto boot = announced("0xa2c1", "4100000000017", "boot");
    // Replaces the "app" that the helper sets; the wait tells the two announcements apart by this
    // property.
    boot.properties["mode"] = "boot";
    // The restart was not taken: the application is announced again, then (later) the boot loader.
    auto found = watcher.wait_for_device(
        "4100000000017", 5.0,
        [&] {
            // Announcing from inside the action places both announcements within the wait. The
            // order matters: a wait that took the first match by serial number would return the
            // application.
            watcher.add_service(app);
            watcher.add_service(boot);
        },
        "boot");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->mode, "boot");
    // Only the application is announced here, so the wait must run out and give null; the short
    // limit keeps that quick.
    EXPECT_EQ(watcher.wait_for_device(
                  "4100000000017", 0.05, [&] { watcher.add_service(app); }, "boot"),
              nullptr);
    // Without a mode any announcement of the serial number will do.
    EXPECT_TRUE(watcher.wait_for_device("4100000000017", 5.0, [&] { watcher.add_service(app); }));
}

class ServiceAwarenessTest : public DevsimFixture {};

TEST_F(ServiceAwarenessTest, FollowsADeviceThroughARestartIntoBootMode) {
    Watcher watcher(browser.get());
    watcher.add_device_id_filter("0xa2c0"); // the application PID only
    auto& simulated = start_sim({device_config()}).device(kSerial);

    // Announcements arrive on the browser's thread, hence the polling. It is an ASSERT because the
    // next line indexes the list.
    ASSERT_TRUE(wait_until([&] { return watcher.found_devices().size() == 1; }));
    auto device = watcher.found_devices()[0];
    EXPECT_EQ(device->serial, kSerial);
    EXPECT_EQ(device->mode, "app");
    EXPECT_EQ(device->app(), &watcher);
    device->start();
    EXPECT_EQ(device->request("get_firmware"), nlohmann::ordered_json("1.4.2"));

    // The boot-mode announcement is not of interest (its PID is not in the filter), yet the
    // wait finds it.
    std::shared_ptr<RemoteDevice> boot;
    // The wait blocks, so it gets its own thread while this one asks for the restart. Up to the
    // join only EXPECT may be used: an ASSERT would return and destroy a joinable thread, which
    // ends the program.
    std::thread waiter([&] { boot = watcher.wait_for_device(kSerial, 10); });
    EXPECT_EQ(device->request("restart_boot"), nlohmann::ordered_json(true));
    // The join also makes it sound to read boot, which the other thread writes without a lock.
    waiter.join();
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->mode, "boot");
    EXPECT_EQ(boot->product_id, "0xb2c0");
    // The wait hands over a device that is not started; starting and stopping it is up to the
    // caller.
    EXPECT_FALSE(boot->is_running());
    EXPECT_EQ(simulated.mode(), "boot");
    boot->start();
    EXPECT_EQ(boot->request("get_firmware"), nlohmann::ordered_json("1.4.2"));
    boot->stop();

    // The old announcement expires; the boot-mode one never reaches device_found.
    ASSERT_TRUE(wait_until([&] { return watcher.lost_devices().size() == 1; }));
    EXPECT_EQ(watcher.lost_devices()[0], device);
    EXPECT_EQ(watcher.found_devices().size(), 1u);
    // Empty although the boot-mode device is being announced: what a wait returns is not added to
    // the known devices.
    EXPECT_TRUE(watcher.known_devices().empty());

    // Back in app mode it is found again, as a fresh object; gone when no longer announced.
    simulated.restart("app", "1.5.0");
    ASSERT_TRUE(wait_until([&] { return watcher.found_devices().size() == 2; }));
    EXPECT_EQ(watcher.found_devices()[1]->firmware, "1.5.0");
    EXPECT_NE(watcher.found_devices()[1], device);
    simulated.stop();
    EXPECT_TRUE(wait_until([&] { return watcher.lost_devices().size() == 2; }));
}

TEST_F(ServiceAwarenessTest, WaitIgnoresTheStillKnownAnnouncement) {
    Watcher watcher(browser.get());
    watcher.add_device_id_filter("0xa2c0");
    start_sim({device_config()});
    // The device must be known before the wait starts, or its first announcement would count as a
    // new one.
    ASSERT_TRUE(wait_until([&] { return watcher.found_devices().size() == 1; }));
    // The device keeps announcing its old service: that is not a new announcement.
    EXPECT_EQ(watcher.wait_for_device(kSerial, 0.8), nullptr);
    EXPECT_EQ(watcher.wait_for_device("4100000000099", 0.1), nullptr);
}

TEST_F(ServiceAwarenessTest, OneDeviceOnTwoAddressesIsOneKnownDevice) {
    net::MultiInterfaceServerOptions options;
    options.addresses = [] {
        return std::vector<net::IpAddressInfo>{net::IpAddressInfo("127.0.0.1", "lo"),
                                               net::IpAddressInfo("::1", "lo")};
    };
    auto& simulated = start_sim({device_config()}, false, options).device(kSerial);
    // What the server announces for the device: one service per listening address.
    std::vector<net::ServiceInfo> announced;
    ASSERT_TRUE(wait_until([&] {
        // Each poll reads the full list again. Without clearing, one address seen in two polls
        // would already add up to 2.
        announced.clear();
        for (const auto& s : sim->beacon().announces())
            if (s.uuid == simulated.uuid())
                announced.push_back(s);
        return announced.size() == 2;
    }));
    // Same name but different addresses: known_devices is keyed by the name, so the two services
    // share one entry below.
    EXPECT_NE(announced[0].ip, announced[1].ip);
    EXPECT_EQ(announced[0].name, announced[1].name);

    net::BeaconBrowser quiet; // never started: the announcements are handed over here
    Watcher watcher(&quiet);
    watcher.add_device_id_filter("0xa2c0");
    for (const auto& s : announced)
        watcher.add_service(s);
    // Sharing an entry does not silence the second report: device_found runs once per address, and
    // the later object replaces the earlier one in the map.
    EXPECT_EQ(watcher.found_devices().size(), 2u);
    const auto known = watcher.known_devices();
    ASSERT_EQ(known.size(), 1u);
    EXPECT_EQ(known.begin()->second, watcher.found_devices()[1]); // the later one
}
