// The firmware component end to end: the bundle downloaded from the online-service simulator
// over HTTPS, the device served by the manager-server simulator, restarted into boot mode,
// written and back in its application with the new version.
#include "control/component_registry.h"
#include "control/firmware.h"
#include "control_fixture.h"
#include "net/framing.h"
#include "sim_firmware_bundle.h"
#include "support/devsim_fixture.h"
#include "support/wait.h"

#include <algorithm>

using controltest::ControlTest;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testsupport::DevsimHarness;
using testsupport::LogCapture;
using testsupport::wait_until;

namespace {

// Byte k is (k * 13 + seed) modulo 256, so payload(900, 1) begins 1, 14, 27 and payload(500, 2)
// begins 2, 15, 28. The content is the same in every run, and different seeds keep the two files
// of the bundle apart.
std::vector<std::uint8_t> payload(std::size_t count, unsigned seed) {
    std::vector<std::uint8_t> out(count);
    for (std::size_t k = 0; k < count; ++k)
        out[k] = static_cast<std::uint8_t>(k * 13 + seed);
    return out;
}

int count(const std::vector<std::string>& names, const std::string& name) {
    return static_cast<int>(std::count(names.begin(), names.end(), name));
}

} // namespace

class FirmwareTest : public ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        devices.start_browser();
    }
    void TearDown() override {
        // The devices stop before the base fixture is taken down, the reverse of SetUp.
        // ListensToTheBrowserOnlyOnceBuilt has already called stop_all by this point, so there it
        // runs twice.
        devices.stop_all();
        ControlTest::TearDown();
    }

    /// The component with the record of a bundle that carries version 2.0.1.
    std::unique_ptr<control::Firmware> component(double boot_wait = 10.0) {
        // The bundle is written to disk before offer() is given its path. The short poll interval
        // and the zero failure wait keep the tests quick, while boot_wait bounds how long
        // install() waits for the device to return in boot mode.
        const std::string bundle = (files / "pellin16-2.0.1.zip").string();
        devsim::write_firmware_bundle(bundle, "2.0.1",
                                      {{"cpu.bin", 0, 12, payload(900, 1), std::nullopt, std::nullopt},
                                       {"imx1.bin", 5, "1.1", payload(500, 2), std::nullopt, std::nullopt}});
        control::FirmwareOptions options;
        options.boot_wait_seconds = boot_wait;
        options.update.poll_interval = 0.01;
        options.update.failure_wait = 0;
        // The component gets a bare pointer to the browser. Tests hold the component in a local
        // variable, so it is destroyed before TearDown stops the devices.
        auto firmware = std::make_unique<control::Firmware>("pellin16", devices.browser.get(), options);
        firmware->load_description(offer("firmware-pellin16", "2.0.1", bundle));
        return firmware;
    }

    // Gives null when no announcement with this mode is heard, so callers assert the pointer
    // before they use it.
    std::shared_ptr<dev::RemoteDevice> device(const std::string& mode = "app") {
        auto info = devices.announcement(DevsimHarness::kSerial, mode);
        return info ? std::make_shared<dev::RemoteDevice>(*info) : nullptr;
    }

    // Owns the simulator and the browser together: what start_sim() serves is announced to the
    // same browser that component() hands to the firmware.
    DevsimHarness devices;
};

TEST_F(FirmwareTest, RestartsIntoBootModeWritesAndComesBackWithTheNewVersion) {
    devices.start_sim({DevsimHarness::device_config()});
    auto firmware = component();
    auto app = device();
    ASSERT_TRUE(app);
    EXPECT_EQ(firmware->version_installed(app.get()), toolkit::version("1.4.2"));

    EXPECT_TRUE(firmware->install(app.get(), ui));
    EXPECT_TRUE(ui.labels.end() != std::find(ui.labels.begin(), ui.labels.end(), "Restarting device"));
    ASSERT_TRUE(firmware->device());
    EXPECT_EQ(firmware->device()->mode, "boot");
    // The announcement found first may still be the one from before the installation, with version
    // 1.4.2. The loop therefore looks it up again, with a short limit of 0.1 per pass, until the
    // property reads 2.0.1.
    auto back = devices.announcement(DevsimHarness::kSerial, "app");
    ASSERT_TRUE(wait_until([&] {
        back = devices.announcement(DevsimHarness::kSerial, "app", 0.1);
        return back && back->property("firmware_version") == "2.0.1";
    }));
    dev::RemoteDevice updated(*back);
    EXPECT_EQ(firmware->version_installed(&updated), toolkit::version("2.0.1"));
    // Exactly one restart command: a repeated request would also end with the new version and go
    // unnoticed by the checks above.
    EXPECT_EQ(count(devices.sim->device(DevsimHarness::kSerial).received_commands(), "restart_boot"), 1);
    // Stored as downloaded: the bundle file itself, one version folder.
    EXPECT_TRUE(fs::exists(firmware->version_folder(toolkit::version("2.0.1"), "pellin16-2.0.1.zip")));
}

TEST_F(FirmwareTest, DeviceAlreadyInBootModeIsNotRestarted) {
    auto config = DevsimHarness::device_config();
    config.mode = "boot";
    devices.start_sim({config});
    auto firmware = component();
    auto boot = device("boot");
    ASSERT_TRUE(boot);
    EXPECT_TRUE(firmware->install(boot.get(), ui));
    // Compares addresses, not contents: a device that is already in boot mode and held by a shared
    // pointer is used as it is, not replaced by a newly announced one.
    EXPECT_EQ(firmware->device().get(), boot.get());
    auto& simulated = devices.sim->device(DevsimHarness::kSerial);
    // "restart_app" awaits no answer: it may still be on its way.
    EXPECT_TRUE(wait_until([&] { return count(simulated.received_commands(), "restart_app") == 1; }));
    EXPECT_EQ(count(simulated.received_commands(), "restart_boot"), 0);
}

TEST_F(FirmwareTest, DeviceThatNeverComesBackFailsTheInstallation) {
    auto config = DevsimHarness::device_config();
    config.restart_delay = 30; // stays away longer than the component waits
    devices.start_sim({config});
    // The simulated device stays away for 30 against a wait of 0.5, so the wait always runs out
    // first and install() reports the failure as its last label.
    auto firmware = component(0.5);
    auto app = device();
    ASSERT_TRUE(app);
    EXPECT_FALSE(firmware->install(app.get(), ui));
    EXPECT_EQ(ui.labels.back(), "FAIL: the device did not restart in boot mode");
}

TEST_F(FirmwareTest, ABundleThatCannotBeWrittenNeverSendsTheDeviceIntoItsBootLoader) {
    devices.start_sim({DevsimHarness::device_config()});
    auto app = device();
    ASSERT_TRUE(app);
    auto& simulated = devices.sim->device(DevsimHarness::kSerial);
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"not a zip", "placeholder text"},
        {"a zip without bundle_info", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = files / "broken-2.0.1.zip";
        if (c.content.empty())
            controltest::write_zip(file, {{"cpu.bin", "x"}});
        else
            testsupport::write_file(file, c.content);
        control::FirmwareOptions options;
        options.boot_wait_seconds = 2;
        control::Firmware firmware("pellin16", devices.browser.get(), options);
        firmware.load_description(offer("firmware-pellin16", "2.0.1", file));
        EXPECT_FALSE(firmware.install(app.get(), ui));
        const auto failure = firmware.take_failure();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code, sw_bundle::InstallError::PackageUnreadable) << failure->message;
        EXPECT_EQ(count(simulated.received_commands(), "restart_boot"), 0);
        EXPECT_EQ(ui.labels.back().rfind("FAIL: ", 0), 0u) << ui.labels.back();
    }
}

TEST_F(FirmwareTest, TheFileWrittenIsTheOneThisDownloadVerified) {
    devices.start_sim({DevsimHarness::device_config()});
    auto firmware = component();
    // A stale file of the same version, sorted before the download's name.
    const fs::path stale = firmware->version_folder(toolkit::version("2.0.1"), "aaa-stale.zip");
    fs::create_directories(stale.parent_path());
    testsupport::write_file(stale, "not a bundle");
    auto app = device();
    ASSERT_TRUE(app);
    EXPECT_TRUE(firmware->install(app.get(), ui)) << testing::PrintToString(ui.labels);
    EXPECT_EQ(fs::path(firmware->stored_download()).filename(), "pellin16-2.0.1.zip");
}

TEST_F(FirmwareTest, UnreadableVersionIsTheZeroVersion) {
    // The announcement is made by hand, so no simulator is needed. A text that does not parse and
    // a null device both give the default version instead of an exception, and neither needs a
    // loaded description.
    net::ServiceInfo info;
    info.ip = "127.0.0.1";
    info.properties = {{"serial_number", DevsimHarness::kSerial},
                       {"mode", "app"},
                       {"device_name", "P"},
                       {"hardware_version", "1"},
                       {"firmware_version", "not a version"},
                       {"connection_type", "usb"},
                       {"vendor_id", "0x4b4c"},
                       {"product_id", "0xa2c0"}};
    dev::RemoteDevice odd(info);
    control::Firmware firmware("pellin16", devices.browser.get());
    EXPECT_EQ(firmware.version_installed(&odd), toolkit::version());
    EXPECT_EQ(firmware.version_installed(nullptr), toolkit::version());
    EXPECT_FALSE(firmware.requires_admin());
    EXPECT_TRUE(control::find_component_class("Firmware", platform::Os::Windows));
}

// Covers the race between announcement and answer: the boot-mode device is reported while
// install() is still waiting for the reply to "restart_boot". A component that began to look only
// after the reply would miss it and run out its wait of 1.0.
TEST_F(FirmwareTest, DeviceBackInBootModeAtOnceIsNotMissed) {
    // The boot-mode device, served by the simulator, is heard before the installation begins.
    auto config = DevsimHarness::device_config();
    config.mode = "boot";
    devices.start_sim({config});
    auto firmware = component(1.0);
    auto boot = devices.announcement(DevsimHarness::kSerial, "boot");
    ASSERT_TRUE(boot);

    // The application-mode device: a manager server played with the bare socket, which
    // delivers the boot-mode announcement before it answers "restart_boot".
    net::Socket listener(net::AddressFamily::V4, net::SocketKind::Stream);
    // Port 0 lets the system pick a free port, which is read back below for the announcement.
    listener.bind(net::make_address("127.0.0.1", 0));
    listener.listen(1);
    listener.set_timeout(5.0);
    // A copy of the boot announcement with its own port, uuid and name, so it counts as a separate
    // service. The serial number stays the same, which ties the two modes to one device.
    net::ServiceInfo app_info = *boot;
    app_info.port = listener.local_address().port;
    app_info.uuid = net::new_uuid();
    app_info.name = "app " + app_info.uuid;
    app_info.properties["mode"] = "app";
    app_info.properties["product_id"] = "0xa2c0";
    // Written by the server thread and read by the test only after join(), so it needs no lock.
    std::string restart;
    std::thread server([&] {
        try {
            auto accepted = listener.accept();
            net::Socket& peer = accepted->first;
            peer.set_timeout(5.0);
            net::readfull(peer); // initialize_format
            restart = net::readfull(peer);
            // Called on the server thread before the reply is written; swapping these two lines
            // would remove the race this test is for.
            firmware->add_service(*boot);
            net::writefull(peer, R"({"type": "single", "contents": null})");
            // Has no exit of its own: the thread leaves through the catch once reading fails after
            // the client has stopped.
            while (true)
                net::readfull(peer);
        } catch (const std::exception&) {
        }
    });
    auto app = std::make_shared<dev::RemoteDevice>(app_info);
    auto format = dev::RemoteDevice::default_report_format();
    format["requests"]["restart_boot"] = {{"returns", "bool"}}; // its request waits for the answer
    app->start(format);

    const bool installed = firmware->install(app.get(), ui);
    // Stop comes before join, because the server thread reads until the connection ends and join()
    // would otherwise wait for it.
    app->stop();
    server.join();
    EXPECT_TRUE(installed);
    EXPECT_NE(restart.find("restart_boot"), std::string::npos);
    ASSERT_TRUE(firmware->device());
    EXPECT_EQ(firmware->device()->mode, "boot");
}

TEST_F(FirmwareTest, ListensToTheBrowserOnlyOnceBuilt) {
    LogCapture log;
    // Of interest by its id code alone: the browser's replay at registration reaches device_found.
    settingskit::settings().set("SUPPORTED_DEVICES_SERIAL", Json::array({"410"}));
    devices.start_sim({DevsimHarness::device_config()});
    // Waits until the browser has heard the device, so that registering the component has
    // something to replay. During a base-class constructor a virtual call reaches the base
    // version, and the log text checked below would betray that.
    ASSERT_TRUE(device());
    auto firmware = component();
    EXPECT_EQ(firmware->known_devices().size(), 1u);
    EXPECT_FALSE(log.contains("device_found is not implemented"));
    // The component goes before the browser it holds a pointer to.
    firmware.reset();
    devices.stop_all();
    testsupport::FreshSettings reset; // the id-code list goes again
}

TEST_F(FirmwareTest, DeviceGivenInBootModeIsKeptSafely) {
    auto config = DevsimHarness::device_config();
    config.mode = "boot";
    devices.start_sim({config});
    auto firmware = component();
    auto info = devices.announcement(DevsimHarness::kSerial, "boot");
    ASSERT_TRUE(info);
    auto given = std::make_unique<dev::RemoteDevice>(*info); // not owned by a shared pointer
    EXPECT_TRUE(firmware->install(given.get(), ui));
    // Destroys the caller's device. The component must by now hold a device of its own, or the
    // reads below would touch freed memory.
    given.reset();
    const auto kept = firmware->device();
    ASSERT_TRUE(kept);
    // One owner is `kept`, the other the component. A shared pointer made around a bare address
    // without ownership would report a count of 0.
    ASSERT_GE(kept.use_count(), 2) << "a pointer that owns nothing";
    EXPECT_EQ(kept->serial, DevsimHarness::kSerial);
    EXPECT_EQ(kept->mode, "boot");
}
