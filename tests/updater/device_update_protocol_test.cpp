// Firmware updates end to end: a bundle written here, the simulated manager server with its
// boot loader on loopback, and the protocol driving it through RemoteDevice.
#include "updater/device_update_protocol.h"

#include "net/framing.h"
#include "sim_boot_loader.h"
#include "sim_firmware_bundle.h"
#include "support/devsim_fixture.h"
#include "support/temp_dir.h"
#include "toolkit/json_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

using dev::RemoteDevice;
using devsim::BundlePart;
using testsupport::DevsimFixture;
using testsupport::LogCapture;
using testsupport::wait_until;
using updater::DeviceUpdateProtocol;

namespace {

/// A progress target that keeps every call.
class RecordingUI : public sw_bundle::DriskUpdateI {
public:
    void start_progress() override {}
    void set_progress(int percent) override {
        // Calls may come from a thread other than the test's, so each access to the lists takes
        // the lock.
        std::lock_guard lock(m_mutex);
        m_progress.push_back(percent);
    }
    void set_progress_label(const std::string& label) override {
        std::lock_guard lock(m_mutex);
        m_labels.push_back(label);
    }
    void show_info(const std::string& info) override {
        std::lock_guard lock(m_mutex);
        m_infos.push_back(info);
    }
    // The getters return copies made under the lock, so a test can walk through a list while
    // further calls arrive.
    std::vector<int> progress() const {
        std::lock_guard lock(m_mutex);
        return m_progress;
    }
    std::vector<std::string> infos() const {
        std::lock_guard lock(m_mutex);
        return m_infos;
    }
    std::vector<std::string> labels() const {
        std::lock_guard lock(m_mutex);
        return m_labels;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_progress.clear();
        m_labels.clear();
        m_infos.clear();
    }
    // Searches for a fragment in the recorded infos. It works on the copy from infos() and must
    // not take the lock itself, because the mutex is not recursive. An empty part matches as soon
    // as one info exists.
    bool shown(const std::string& part) const {
        const auto all = infos();
        return std::any_of(all.begin(), all.end(),
                           [&](const std::string& i) { return i.find(part) != i.npos; });
    }

private:
    // Mutable so that the const getters can lock it.
    mutable std::mutex m_mutex;
    std::vector<int> m_progress;
    std::vector<std::string> m_labels;
    std::vector<std::string> m_infos;
};

// Makes test data that depends on position and seed: with seed 1 it starts 17, 48. k * 31 alone
// would repeat every 256 bytes. Mixing in k >> 8 breaks that, so a misplaced block changes the
// CRC.
std::vector<std::uint8_t> payload(std::size_t count, unsigned seed) {
    std::vector<std::uint8_t> out(count);
    for (std::size_t k = 0; k < count; ++k)
        out[k] = static_cast<std::uint8_t>((k * 31 + seed * 17) ^ (k >> 8));
    return out;
}

int count(const std::vector<std::string>& names, const std::string& name) {
    return static_cast<int>(std::count(names.begin(), names.end(), name));
}

} // namespace

// Runs updates against a simulated manager server. update() does the usual sequence: start a
// device in boot mode, connect, upload a bundle, wait for the restart command and keep the
// received commands. Tests that need faults during connecting, or a device that begins in
// application mode, do these steps themselves. A test that runs several updates must reset sim in
// between, and clear ui where old messages would disturb its checks.
class FirmwareUpdateTest : public DevsimFixture {
protected:
    static constexpr const char* kNoFpgaSerial = "3600000000019"; // 48-byte reports, no FPGA

    /// Three parts of a device with an FPGA: CPU, FPGA data and a DSP core.
    static std::vector<BundlePart> three_parts() {
        // The sizes cover a short last block and an exact fit. With 304-byte blocks, 1000 bytes
        // take 4 blocks, 700 take 3 and 608 take exactly 2.
        return {{"cpu.bin", 0, 12, payload(1000, 1), std::nullopt, std::nullopt},
                {"fpga.bin", 2, 3, payload(700, 2), 2048, std::nullopt},
                {"imx1.bin", 5, "1.1", payload(608, 3), std::nullopt, std::nullopt}};
    }

    static devsim::DeviceConfig boot_config(devsim::BootLoaderConfig loader = {},
                                            const std::string& serial = kSerial) {
        devsim::DeviceConfig config = device_config(serial);
        config.mode = "boot";
        config.boot_loader = loader;
        return config;
    }

    // Polls quickly and does not wait after a failure, which keeps the failing cases short.
    static DeviceUpdateProtocol::Options quick() {
        DeviceUpdateProtocol::Options options;
        options.poll_interval = 0.01;
        options.failure_wait = 0;
        return options;
    }

    std::string bundle(const std::vector<BundlePart>& parts, const std::string& id = "2.0.1") {
        // The running number gives each bundle of a test its own file, starting with bundle1.zip.
        const std::string path = (dir / ("bundle" + std::to_string(++m_bundles) + ".zip")).string();
        devsim::write_firmware_bundle(path, id, parts);
        return path;
    }

    devsim::SimDevice& simulated(const std::string& serial = kSerial) { return sim->device(serial); }
    // The reference belongs to the simulated device, so it must not be used after sim.reset().
    devsim::SimBootLoader& loader(const std::string& serial = kSerial) {
        return *simulated(serial).boot_loader();
    }

    /// A started client of the device's service of generation `generation` or later.
    std::shared_ptr<RemoteDevice> connect(const std::string& serial = kSerial, int generation = 1) {
        auto& d = simulated(serial);
        std::optional<net::ServiceInfo> found;
        wait_until([&] {
            // The generation rises with each restart. Without this check the search could find the
            // service from before a restart that is still under way.
            if (d.generation() < generation || !d.serving())
                return false;
            // The browser may still list older announcements, so the current uuid decides which
            // one is taken.
            const std::string uuid = d.uuid();
            for (const auto& s : browser->found_services(std::string(net::CONTROL_SERVICE_TYPE)))
                if (s.uuid == uuid)
                    found = s;
            return found.has_value();
        });
        // Null means that the wait ran out. Callers have to check before they use the client.
        if (!found)
            return nullptr;
        auto device = std::make_shared<RemoteDevice>(*found, nullptr, client_options);
        device->start();
        return device;
    }

    /// The announcement after the update: the device's next service.
    std::optional<net::ServiceInfo> next_announcement(const std::string& serial, int generation) {
        auto& d = simulated(serial);
        std::optional<net::ServiceInfo> found;
        wait_until([&] {
            // Unlike connect(), which accepts the given generation, this waits for a later one:
            // after connect(serial, 2), next_announcement(serial, 2) waits for generation 3.
            if (d.generation() <= generation || !d.serving())
                return false;
            for (const auto& s : browser->found_services(std::string(net::CONTROL_SERVICE_TYPE)))
                if (s.uuid == d.uuid())
                    found = s;
            return found.has_value();
        });
        return found;
    }

    /// Runs one update of a device started in boot mode.
    bool update(const std::vector<BundlePart>& parts, devsim::BootLoaderConfig loader_config = {},
                DeviceUpdateProtocol::Options options = quick(), const std::string& serial = kSerial) {
        start_sim({boot_config(loader_config, serial)});
        auto device = connect(serial);
        if (!device) {
            ADD_FAILURE() << "the boot-mode device was not found";
            return false;
        }
        DeviceUpdateProtocol protocol(*device, ui, options);
        // The flag must be down before the upload and down again after it, whether the update
        // succeeded or failed.
        EXPECT_FALSE(protocol.is_update_active());
        const bool result = protocol.upload_bundle(bundle(parts));
        EXPECT_FALSE(protocol.is_update_active());
        // "restart_app" awaits no answer: it may still be on its way.
        EXPECT_TRUE(
            wait_until([&] { return count(simulated(serial).received_commands(), "restart_app") > 0; }));
        // Copied after the wait, so that tests can count "restart_app" reliably.
        commands = simulated(serial).received_commands();
        return result;
    }

    testsupport::TempDir dir;
    RecordingUI ui;
    // Short time limits, because several tests lose answers on purpose and each lost one costs the
    // full wait.
    RemoteDevice::Options client_options = [] {
        RemoteDevice::Options o;
        o.answer_timeout = 0.5;
        o.late_answer_window = 0.2;
        return o;
    }();
    std::vector<std::string> commands;

private:
    int m_bundles = 0;
};

TEST_F(FirmwareUpdateTest, DeviceRestartsIntoBootModeIsUpdatedAndComesBackWithTheNewVersion) {
    // The same update runs through both transfer methods, and the outcome on the device has to be
    // identical.
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast method" : "block method");
        LogCapture log;
        devsim::DeviceConfig config = device_config();
        config.boot_loader.fast_upload_seconds = 0.1;
        if (!fast) // a server that never answers the fast-upload question
            config.boot_loader.faults.lost_answers = {{"get_upload_status", 0, -1}};
        start_sim({config});
        auto app = connect();
        ASSERT_TRUE(app);
        EXPECT_EQ(app->request("restart_boot"), nlohmann::ordered_json(true));
        // The restart brings up a new service, generation 2, which needs a new connection. The
        // first client belongs to generation 1.
        auto device = connect(kSerial, 2);
        ASSERT_TRUE(device);
        EXPECT_EQ(device->mode, "boot");

        DeviceUpdateProtocol protocol(*device, ui, quick());
        // A device with an FPGA takes 304-byte blocks, one without takes 48. The block counts
        // further down depend on this.
        EXPECT_EQ(protocol.block_size(), 304);
        const auto parts = three_parts();
        EXPECT_TRUE(protocol.upload_bundle(bundle(parts)));

        auto back = next_announcement(kSerial, 2);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->property("mode"), "app");
        EXPECT_EQ(back->property("firmware_version"), "2.0.1");
        const auto record = loader().record();
        // Each pair is a part type and whether writing it succeeded, in the order of the bundle.
        EXPECT_EQ(record.written, (std::vector<std::pair<int, bool>>{{0, true}, {2, true}, {5, true}}));
        EXPECT_EQ(record.states, std::vector<std::int64_t>{0});
        for (const auto& p : parts)
            EXPECT_EQ(loader().held_crcs()[p.type], devsim::crc32_of(p.data));
        const auto names = simulated().received_commands();
        EXPECT_EQ(record.fast_uploads, fast ? 3 : 0);
        // The fast method sends no single blocks. The block method needs 4, 3 and 2 for parts of
        // 1000, 700 and 608 bytes.
        EXPECT_EQ(count(names, "get_cmd_send_data"), fast ? 0 : 4 + 3 + 2);
        EXPECT_EQ(count(names, "restart_app"), 1);
        const std::string text = log.text();
        int fallbacks = 0;
        // Starts each search one character after the last hit, so the message is counted and not
        // just found.
        for (auto at = text.find("Fast upload method not supported"); at != text.npos;
             at = text.find("Fast upload method not supported", at + 1))
            ++fallbacks;
        EXPECT_EQ(fallbacks, fast ? 0 : 3); // once per part

        for (const char* line :
             {"Preparing CPU", "Flashing FPGA", "Preparing DSPCORE1", "Rebooting the device..."})
            EXPECT_TRUE(ui.shown(line)) << line;
        const auto labels = ui.labels();
        ASSERT_FALSE(labels.empty());
        EXPECT_EQ(labels.front(), "Flashing the device...");
        const auto progress = ui.progress();
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.front(), -1);
        // One -2 is expected for each of the three parts. Negative values are markers and not
        // percentages.
        EXPECT_EQ(std::count(progress.begin(), progress.end(), -2), 3);
        EXPECT_EQ(progress.back(), 100);
        for (std::size_t k = 1; k < progress.size(); ++k) {
            EXPECT_GE(progress[k], -2);
            EXPECT_LE(progress[k], 100);
            // Only neighbouring percentages are compared. A marker between two parts interrupts
            // the comparison, so the bar may start again from a low value.
            if (progress[k] >= 0 && progress[k - 1] >= 0) {
                EXPECT_GE(progress[k], progress[k - 1]) << "progress goes back at " << k;
            }
        }
        // The clients go before the simulator they are connected to. ui belongs to the fixture and
        // would otherwise carry the first pass's messages into the second.
        app.reset();
        device.reset();
        sim.reset();
        ui.clear();
    }
}

TEST_F(FirmwareUpdateTest, PartsTheDeviceHoldsAreSkipped) {
    // The second part's CRC comes only as the answer to a READY.
    const auto parts = three_parts();
    for (const bool via_ready : {false, true}) {
        SCOPED_TRACE(via_ready ? "CRC after READY" : "CRC at once");
        devsim::BootLoaderConfig config;
        config.fast_upload = false;
        config.faults.crc_after_ready = via_ready;
        // The device already holds the right CRC for types 0 and 5 and a wrong one for type 2, so
        // type 2 is the one part that has to be written.
        config.held_crcs = {
            {0, devsim::crc32_of(parts[0].data)}, {2, 0x1234}, {5, devsim::crc32_of(parts[2].data)}};
        LogCapture log;
        EXPECT_TRUE(update(parts, config));
        const auto record = loader().record();
        EXPECT_EQ(record.update_codes, std::vector<int>{2});
        EXPECT_EQ(record.states, std::vector<std::int64_t>{0});
        EXPECT_TRUE(log.contains("UPDATE NEEDED CRC DON'T MATCH 0x1234"));
        sim.reset();
    }

    // Everything present: nothing is written, the state is set, the recovery asks the status
    // once and the application restarts.
    devsim::BootLoaderConfig config;
    for (const auto& p : parts)
        config.held_crcs[p.type] = devsim::crc32_of(p.data);
    EXPECT_TRUE(update(parts, config));
    EXPECT_TRUE(loader().record().update_codes.empty());
    EXPECT_EQ(loader().record().states, std::vector<std::int64_t>{0});
    EXPECT_EQ(count(commands, "get_prog_status"), 1);
    EXPECT_EQ(count(commands, "restart_app"), 1);
    // The restart is a real one: a service newer than generation 1 appears.
    EXPECT_TRUE(next_announcement(kSerial, 1).has_value());
    EXPECT_EQ(simulated().mode(), "app");
}

TEST_F(FirmwareUpdateTest, FailingSecondPartLeavesTheThirdUntouched) {
    devsim::BootLoaderConfig config;
    config.fast_upload = false;
    config.faults.failing_type = 3; // the boot loader part
    std::vector<BundlePart> parts = {{"cpu.bin", 0, 1, payload(500, 1), {}, {}},
                                     {"boot.bin", 3, 1, payload(400, 2), {}, {}},
                                     {"usb.bin", 4, 1, payload(300, 3), {}, {}}};
    EXPECT_FALSE(update(parts, config));
    const auto record = loader().record();
    // The update stops at the failure. The third part, type 4, is neither announced to the boot
    // loader nor held by it afterwards.
    EXPECT_EQ(record.update_codes, (std::vector<int>{0, 3}));
    EXPECT_EQ(record.written, (std::vector<std::pair<int, bool>>{{0, true}, {3, false}}));
    // A failed update sets state 1 where a successful one sets 0, and this decides the mode in
    // which the device comes back.
    EXPECT_EQ(record.states, std::vector<std::int64_t>{1});
    EXPECT_EQ(loader().held_crcs().count(4), 0u);
    EXPECT_TRUE(ui.shown("Programming status error: status 1"));
    EXPECT_TRUE(ui.shown("Programming BOOT failed"));
    EXPECT_FALSE(ui.shown("Preparing USB"));
    // The restart is sent even after a failure, so the device is not left waiting in the update.
    EXPECT_EQ(count(commands, "restart_app"), 1);
    // Left in update mode, the device comes back in boot mode with its old firmware.
    auto back = next_announcement(kSerial, 1);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->property("mode"), "boot");
    EXPECT_EQ(back->property("firmware_version"), "1.4.2");
}

TEST_F(FirmwareUpdateTest, TheFlashOutlivesARestartOfTheSimulator) {
    const std::string state = (dir / "flash.json").string();
    const auto parts = three_parts();
    devsim::BootLoaderConfig failing;
    failing.faults.failing_type = 2; // the FPGA part is erased and never takes
    start_sim({boot_config(failing)}, false, {}, state);
    {
        auto device = connect();
        ASSERT_TRUE(device);
        DeviceUpdateProtocol protocol(*device, ui, quick());
        EXPECT_FALSE(protocol.upload_bundle(bundle(parts)));
    }
    EXPECT_FALSE(loader().application_startable());
    sim.reset(); // the power goes

    // Configured as a working device, it comes back in its boot loader with the part it took.
    start_sim({device_config()}, false, {}, state);
    EXPECT_EQ(simulated().mode(), "boot");
    EXPECT_EQ(loader().held_crcs()[0], devsim::crc32_of(parts[0].data));
    EXPECT_EQ(loader().held_crcs().count(2), 0u);
    auto device = connect();
    ASSERT_TRUE(device);
    device->request("restart_app"); // an application that cannot start does not
    auto still = next_announcement(kSerial, 1);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->property("mode"), "boot");

    // Written again, the parts it holds are skipped and the application starts, also after the
    // next restart.
    device = connect(kSerial, 2);
    ASSERT_TRUE(device);
    DeviceUpdateProtocol repair(*device, ui, quick());
    EXPECT_TRUE(repair.upload_bundle(bundle(parts)));
    EXPECT_EQ(loader().record().update_codes, (std::vector<int>{2, 5}));
    auto back = next_announcement(kSerial, 2);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->property("mode"), "app");
    device.reset();
    sim.reset();
    start_sim({device_config()}, false, {}, state);
    EXPECT_EQ(simulated().mode(), "app");
    EXPECT_EQ(simulated().firmware_version(), "2.0.1");
}

TEST_F(FirmwareUpdateTest, AFlashStateThatCannotBeReadIsLoggedAndIgnored) {
    for (const char* text : {"not json", "{\"4100000000017\": {\"crcs\": {\"x\": true}}}", "[1]"}) {
        const std::string state = (dir / "flash.json").string();
        testsupport::write_file(state, text);
        LogCapture log;
        start_sim({device_config()}, false, {}, state);
        EXPECT_EQ(simulated().mode(), "app") << text;
        EXPECT_TRUE(loader().application_startable()) << text;
        EXPECT_TRUE(log.contains("cannot be read")) << text;
        sim.reset();
    }
}

TEST_F(FirmwareUpdateTest, RecoveryTriesSubstituteStatesWithinItsLimit) {
    struct Case {
        int bad_statuses;
        bool result;
        std::vector<std::int64_t> states;
    };
    // The first try sets state 0, and each recovery attempt then sets a substitute, counting down
    // from 0xFFFFFFFF. Two bad statuses need two substitutes and the update succeeds. Fifty
    // outlast the limit of three attempts, which leaves four states in all and a failure.
    const Case cases[] = {
        {2, true, {0, 0xFFFFFFFF, 0xFFFFFFFE}},
        {50, false, {0, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bad_statuses);
        LogCapture log;
        devsim::BootLoaderConfig config;
        config.faults.bad_status_after_success = c.bad_statuses;
        auto options = quick();
        options.recovery_attempts = 3;
        EXPECT_EQ(update({{"cpu.bin", 0, 1, payload(100, 1), {}, {}}}, config, options), c.result);
        EXPECT_EQ(loader().record().states, c.states);
        EXPECT_TRUE(log.contains("Bad programming status. Recovery attempt: 2. "));
        // The user is told about the recovery attempts only if they were used up. The log line
        // above appears in both cases.
        EXPECT_EQ(ui.shown("recovery attempts"), !c.result);
        sim.reset();
    }
}

TEST_F(FirmwareUpdateTest, DeviceWithoutFpgaNumbersTheBootLoaderOne) {
    devsim::BootLoaderConfig config;
    config.fast_upload = false;
    config.faults.request_past_end = true;
    // Part numbers depend on the device. Type 1 is the boot loader here, but the algorithm part on
    // a device with an FPGA, where the boot loader is type 3.
    const std::vector<BundlePart> parts = {{"boot.bin", 1, 1, payload(100, 4), {}, {}}};
    EXPECT_TRUE(update(parts, config, quick(), kNoFpgaSerial));
    EXPECT_TRUE(ui.shown("Preparing BOOT"));
    // 48-byte blocks (the simulated boot loader refuses any other size), one asked past the end.
    const auto record = loader(kNoFpgaSerial).record();
    // 100 bytes take three blocks of 48, the last one partly filled, and the fourth is the request
    // past the end, which is answered with zeros.
    EXPECT_EQ(record.blocks, 3 + 1);
    EXPECT_EQ(record.zero_blocks_past_end, 1);
    EXPECT_EQ(record.written, (std::vector<std::pair<int, bool>>{{1, true}}));
    const auto progress = ui.progress();
    // The extra block must not push the progress above 100.
    EXPECT_EQ(*std::max_element(progress.begin(), progress.end()), 100);
}

TEST_F(FirmwareUpdateTest, AlgorithmPartIsNeverAskedForItsStatus) {
    devsim::BootLoaderConfig config;
    config.fast_upload = false;
    EXPECT_TRUE(update({{"algo.bin", 1, 1, payload(50, 5), {}, {}}}, config));
    EXPECT_TRUE(ui.shown("Preparing ALGO"));
    EXPECT_EQ(count(commands, "get_prog_status"), 1); // the recovery's boot-loader status only
}

TEST_F(FirmwareUpdateTest, LostAnswersAreToleratedUpToTheFaultLimit) {
    struct Case {
        std::vector<devsim::LostAnswers> lost;
        bool result;
    };
    // Each entry names a command, how many of its answers still arrive, and how many are then
    // lost. Two losses in a row stay within the tolerance of 3, four do not. The part has 3000
    // bytes, ten blocks, so the exchange is long enough to reach the losses.
    const Case cases[] = {
        {{{"get_cmd_ready", 3, 2}, {"get_cmd_send_data", 4, 1}}, true},
        {{{"get_cmd_ready", 3, 4}}, false},
    };
    for (const auto& c : cases) {
        devsim::BootLoaderConfig config;
        config.fast_upload = false;
        config.faults.lost_answers = c.lost;
        auto options = quick();
        options.fault_tolerance = 3;
        EXPECT_EQ(update({{"cpu.bin", 0, 1, payload(3000, 6), {}, {}}}, config, options), c.result);
        EXPECT_EQ(ui.shown("Programming CPU failed"), !c.result);
        sim.reset();
    }
}

TEST_F(FirmwareUpdateTest, ErrorRepliesEndInTheirText) {
    struct Case {
        const char* command;
        int code; // -1: the boot loader does not know the request
        bool result;
        const char* shown;
    };
    // The codes 0 to 4 select the kind of error reply. The text shown names the error and the
    // request it answered, so each row checks both.
    const Case cases[] = {
        {"get_cmd_update_code", 0, false, "Unknown Error on request 0x40"},
        {"get_cmd_send_data", 1, false, "Wrong checksum on request 0x14"},
        {"get_prog_status", 2, false, "Programming status error: Invalid ext2 on request 0x34"},
        {"get_cmd_set_bootldr_state", 3, false, "Invalid ext3 on request 0x50"},
        {"get_cmd_ready", 4, false, "Lost request 0x2"},
        {"get_file_crc", -1, true, ""}, // an older boot loader: the part is simply written
        {"get_cmd_update_code", -1, false, "Unknown request: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.code));
        devsim::BootLoaderConfig config;
        config.fast_upload = false;
        if (c.code < 0)
            config.faults.unknown_commands = {c.command};
        else
            config.faults.error_replies = {{c.command, c.code}};
        EXPECT_EQ(update({{"cpu.bin", 0, 1, payload(400, 7), {}, {}}}, config), c.result);
        // The empty text matches whatever was shown, so for the older boot loader this asks only
        // that some info appeared.
        EXPECT_TRUE(ui.shown(c.shown));
        // Whatever the error was, the device is sent back to its application exactly once.
        EXPECT_EQ(count(commands, "restart_app"), 1);
        sim.reset();
        ui.clear();
    }
}

TEST_F(FirmwareUpdateTest, EveryWaitIsBounded) {
    // Each case takes away a different kind of answer and names the message that the matching time
    // limit has to produce.
    struct Case {
        const char* name;
        devsim::BootLoaderConfig loader;
        DeviceUpdateProtocol::Options options;
        devsim::SimFaults device_faults;
        const char* shown;
    };
    std::vector<Case> cases;
    {
        Case c{"silent server", {}, quick(), {}, "No single response"};
        // This fault sits in the device and not in the boot loader, so no request at all gets an
        // answer.
        c.device_faults.never_answer = true;
        cases.push_back(c);
    }
    {
        Case c{"progress polls unanswered", {}, quick(), {}, "No upload progress from the manager server"};
        c.loader.fast_upload_seconds = 30;
        // The first answer arrives, so the fast method is taken up. The progress questions after
        // it are the ones that stay unanswered.
        c.loader.faults.lost_answers = {{"get_upload_status", 1, -1}};
        cases.push_back(c);
    }
    {
        Case c{"fast upload never ends", {}, quick(), {}, "did not end within"};
        c.loader.fast_upload_seconds = 30;
        // The upload would take 30 seconds and is still reporting progress, so only the overall
        // limit of 0.3 can end it.
        c.options.fast_time_limit = 0.3;
        cases.push_back(c);
    }
    {
        Case c{"no data requested", {}, quick(), {}, "Programming status error: status 2"};
        c.loader.fast_upload = false;
        c.loader.faults.stall = true;
        // Here the device is alive but asks for no data. The limit on idle time ends the block
        // method.
        c.options.block_idle_limit = 0.3;
        cases.push_back(c);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        devsim::DeviceConfig config = boot_config(c.loader);
        // update() has no parameter for faults of the device, so this test builds the
        // configuration and connects by itself.
        config.faults = c.device_faults;
        start_sim({config});
        auto device = connect();
        ASSERT_TRUE(device);
        DeviceUpdateProtocol protocol(*device, ui, c.options);
        EXPECT_FALSE(protocol.upload_bundle(bundle({{"cpu.bin", 0, 1, payload(200, 8), {}, {}}})));
        EXPECT_TRUE(ui.shown(c.shown));
        EXPECT_TRUE(ui.shown("Programming CPU failed"));
        device.reset();
        sim.reset();
        ui.clear();
    }
}

TEST_F(FirmwareUpdateTest, UnreadableBundleWritesNothingAndReportsFailure) {
    LogCapture log;
    start_sim({boot_config()});
    auto device = connect();
    ASSERT_TRUE(device);
    const std::string path = (dir / "broken.zip").string();
    // The archive itself is readable, but the JSON inside it breaks off after the colon.
    devsim::write_zip(path, {{"bundle_info", "{\"bundle_id\": "}});
    DeviceUpdateProtocol protocol(*device, ui, quick());
    // A bad bundle ends in false with a message, not in an exception, and no part has been
    // announced to the boot loader by then.
    EXPECT_FALSE(protocol.upload_bundle(path));
    EXPECT_TRUE(ui.shown("is not valid JSON"));
    EXPECT_TRUE(log.contains("BundleError"));
    EXPECT_TRUE(loader().record().update_codes.empty());
    // The device goes back to its unchanged application.
    auto back = next_announcement(kSerial, 1);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->property("mode"), "app");
    EXPECT_EQ(back->property("firmware_version"), "1.4.2");
}

TEST_F(FirmwareUpdateTest, RefusalByTheServerLeavesTheUpdate) {
    devsim::DeviceConfig config = boot_config();
    start_sim({config});
    auto device = connect();
    ASSERT_TRUE(device);
    // Set after connecting, because the client's start-up also needs answers. From here on the
    // server refuses requests.
    simulated().set_faults({.reject = true});
    DeviceUpdateProtocol protocol(*device, ui, quick());
    // Unlike an error reply from the boot loader, a refusal by the server leaves as an exception.
    // The active flag must be cleared on this way out as well.
    EXPECT_THROW(protocol.upload_bundle(bundle(three_parts())), dev::RemoteDeviceException);
    EXPECT_FALSE(protocol.is_update_active());
    EXPECT_TRUE(loader().record().update_codes.empty());
}

TEST_F(FirmwareUpdateTest, PartAboveTheFrameLimitGoesBlockByBlock) {
    settings->set("LOGLEVEL", 2); // thousands of exchanges: their debug lines only cost time
    // The smallest part whose byte list no longer fits one frame, next to one that does.
    std::vector<std::uint8_t> big(static_cast<std::size_t>(net::kMaxFrameSize / 5), 200);
    // Adds one byte at a time until the written command, plus 4, is above the limit.
    while (static_cast<std::int64_t>(updater::upload_file_message_size(big)) + 4 <= net::kMaxFrameSize)
        big.push_back(200);
    big[7] = 3; // not all alike, so a misplaced block shows in the CRC
    const std::vector<BundlePart> parts = {{"cpu.bin", 0, 1, big, {}, {}},
                                           {"imx1.bin", 5, 1, payload(500, 9), {}, {}}};
    devsim::BootLoaderConfig config;
    config.fast_upload_seconds = 0.05;
    EXPECT_TRUE(update(parts, config));
    const auto record = loader().record();
    EXPECT_EQ(record.fast_uploads, 1); // the small part only
    EXPECT_EQ(record.written, (std::vector<std::pair<int, bool>>{{0, true}, {5, true}}));
    EXPECT_EQ(loader().held_crcs()[0], devsim::crc32_of(big));
    // The large part goes out in blocks of 304 bytes, which takes more than ten thousand commands.
    // The small part adds none.
    EXPECT_GT(count(commands, "get_cmd_send_data"), 10000);
    EXPECT_EQ(count(commands, "initialize_format"), 1); // one connection all along
}

TEST(UploadFileMessage, SizeIsThatOfTheWrittenCommand) {
    // The length depends on the number of digits, so the values sit on both sides of each step: 9
    // and 10, 99 and 100, up to 255. The empty list and the single byte check the separators.
    for (const std::vector<std::uint8_t>& data :
         {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0},
          std::vector<std::uint8_t>{9, 10, 99, 100, 255}, payload(1000, 3)}) {
        // The expected size comes from really writing the command: its name, a list with the bytes
        // as its one argument, and an empty object. The size function has to match this text
        // exactly, because the choice between fast and block transfer depends on it.
        const std::string text = toolkit::to_json(nlohmann::ordered_json::array(
            {"upload_file", nlohmann::ordered_json::array({toolkit::bytes_value(data)}),
             nlohmann::ordered_json::object()}));
        EXPECT_EQ(updater::upload_file_message_size(data), text.size()) << text.substr(0, 80);
    }
}
