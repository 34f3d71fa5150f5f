#include "flash/device_flasher.h"
#include "flash_fixture.h"

#include <signal.h>

#include <cerrno>
#include <thread>

namespace flashtest {

namespace {

std::string file_in(const fs::path& folder, const std::string& name) {
    return (folder / name).string();
}

} // namespace

// The constructor itself refuses the input, so no rules file or run is needed. The serials are
// near misses of the valid 13 digits: one short, one long, a letter inside, a wrong beginning, and
// 45 in place of 44, which is reported as another device type.
TEST_F(FlashStation, RefusesWrongInputWithTheOperatorsMessage) {
    struct Case {
        const char* serial;
        const char* hardware;
        const char* error;
    } cases[] = {
        {"440261200000", "1.2", "Wrong serial number length."},
        {"44026120000011", "1.2", "Wrong serial number length."},
        {"44026120000A1", "1.2", "Bad device serial number"},
        {"9992612000001", "1.2", "Bad device serial number"},
        {"4502612000001", "1.2", "Serial number does not match device type."},
        {kSerial, "A1", "Invalid hardware version: A1"},
        {kSerial, "1.2.3", "Invalid hardware version: 1.2.3"},
        {kSerial, "123456789", "Invalid hardware version: 123456789"},
        {kSerial, "", "Invalid hardware version: "},
    };
    for (const auto& c : cases) {
        try {
            flash::DeviceFlasher("quilla4", c.serial, c.hardware, settings, &ui, services());
            // ADD_FAILURE doesn't throw, so the loop goes on to the next case. An exception of
            // another type isn't caught here and fails the test.
            ADD_FAILURE() << "accepted " << c.serial << " " << c.hardware;
        } catch (const flash::FlasherInputError& e) {
            EXPECT_STREQ(e.what(), c.error) << c.serial << " " << c.hardware;
        }
    }
    // Together with the refused "123456789" this fixes the longest version at eight characters,
    // the dot included, as in "1234.678".
    for (const char* hardware : {"1.2", "3", "12345678", "1234.678"})
        EXPECT_NO_THROW(flash::DeviceFlasher("quilla4", kSerial, hardware, settings, &ui, services()))
            << hardware;
}

TEST_F(FlashStation, RunWritesPassportAndReportWithTheApplicationLineLast) {
    settings.apply(flash::kProgrammerIdsKey, R"({"ATMEL": "801025780", "IMX": "Auto"})");
    rules(R"([("ATMEL", ("JLink", ("atmel.jlink",))), ("IMX", ("JLink", ("imx.jlink", "5")))])");
    input("atmel.jlink", "J-Link connected\nO.K.\n");
    input("imx.jlink", "J-Link connected\n");
    frame::get_storage(storage_path)->set("install_panel_mode", 1);

    auto s = services();
    std::optional<update::InstallPolicy> policy;
    s.request_software = [](const std::string& serial, const std::string& hardware, auto answer) {
        EXPECT_EQ(serial, kSerial);
        EXPECT_EQ(hardware, "1.2");
        flash::FlasherServices::Bundles bundles;
        for (const char* slug : {"other", "quilla4"})
            bundles.emplace_back(slug, nlohmann::ordered_json{{"name", slug},
                                                              {"description", ""},
                                                              {"versions", nlohmann::ordered_json::array()}});
        answer(std::move(bundles));
    };
    s.install_bundles = [&](flash::FlasherServices::BundleMap bundles, update::InstallPolicy given) {
        EXPECT_EQ(bundles.size(), 1u);
        EXPECT_EQ(bundles.begin()->first, kSerial);
        EXPECT_EQ(bundles.begin()->second.slug_str, "quilla4");
        policy = std::move(given);
        return std::vector<bool>{true};
    };
    auto f = run(std::move(s));
    ASSERT_TRUE(ui.ended());
    ASSERT_EQ(ui.progress.back().second.find("FAILED"), std::string::npos) << ui.progress.back().second;

    // The 256 bytes of the passport.
    const std::string passport = testsupport::read_file(work() / "passport.bin");
    ASSERT_EQ(passport.size(), 256u);
    std::string expected(256, '\0');
    expected.replace(0, 17, "Kolvrane Quilla 4");
    expected.replace(20, 13, kSerial);
    expected.replace(36, 3, "1.2");
    const auto birth = static_cast<std::uint32_t>(kNow);
    for (int k = 0; k < 4; ++k)
        expected[44 + k] = static_cast<char>((birth >> (8 * k)) & 0xFF);
    EXPECT_EQ(passport, expected);

    // The station's probe ids: a real id gives "-USB id", "Auto" none, and wins over the rules.
    EXPECT_EQ(calls(), "JLink.exe -CommanderScript " + file_in(work(), "atmel.jlink") + " -USB 801025780\n" +
                           "JLink.exe -CommanderScript " + file_in(work(), "imx.jlink") + "\n");

    // The station's install modes go with the installation; the user's stored ones are not touched.
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->mode_of("driver_usb"), 0);
    EXPECT_EQ(policy->mode_of("panel"), 0);
    EXPECT_EQ(policy->mode_of("driver_tb"), 0);
    EXPECT_EQ(policy->mode_of("firmware"), 2);
    EXPECT_EQ(frame::get_storage(storage_path)->items(), (nlohmann::ordered_json{{"install_panel_mode", 1}}));

    const std::string report =
        testsupport::read_file(fs::path(settings.text("report_folder")) / "quilla4_4402612000001_1.2.txt");
    const std::string results = "JLink('atmel.jlink', '801025780'): SUCCESS\n"
                                "JLink('imx.jlink', 'Auto'): SUCCESS\n"
                                "APP: SUCCESS\n";
    EXPECT_EQ(report.substr(0, report.find("Running:")),
              flash::report_date(kNow) + ", Result for 4402612000001, 1.2 \n\n" + results);
    EXPECT_NE(report.find("Return code: 0\nSTDOUT: J-Link connected\nO.K.\n\nSTDERR: \n"), std::string::npos);
    ASSERT_TRUE(ui.ended());
    EXPECT_EQ(ui.progress.back().second, results);
}

// The same text can mean different things per tool: OpenOCD's "wrote" line counts on standard
// error, where the ERR: prefix sends it, but not on standard output. FlashCat needs its line about
// writing, while JLink is failed by "Failed" in its output.
TEST_F(FlashStation, EachToolSucceedsOnlyByItsOwnRule) {
    struct Case {
        const char* tool_call;
        const char* file_content;
        flash::ProgrammingStatus status;
    } cases[] = {
        {R"(("FlashCat", ("in.txt",)))", "Performing WRITE of 4096 bytes\n",
         flash::ProgrammingStatus::SUCCESS},
        {R"(("FlashCat", ("in.txt",)))", "Nothing written\n", flash::ProgrammingStatus::FAILED},
        {R"(("LatticeFPGA", ("in.txt",)))", "Operation: success\n", flash::ProgrammingStatus::SUCCESS},
        {R"(("LatticeFPGA", ("in.txt",)))", "Operation Failed.\n", flash::ProgrammingStatus::FAILED},
        {R"(("JLink", ("in.txt",)))", "Verify Failed\n", flash::ProgrammingStatus::FAILED},
        // A program that crashed reports nothing, which is no success.
        {R"(("JLink", ("in.txt",)))", "CRASH\n", flash::ProgrammingStatus::FAILED},
        {R"(("OpenOCD", ("in.txt", "board.cfg")))", "ERR:wrote 4096 bytes from file in.txt\n",
         flash::ProgrammingStatus::SUCCESS},
        {R"(("OpenOCD", ("in.txt", "board.cfg")))", "wrote 4096 bytes from file in.txt\n",
         flash::ProgrammingStatus::FAILED},
        {R"(("Sleep", (0,)))", "", flash::ProgrammingStatus::SUCCESS},
    };
    for (const auto& c : cases) {
        // Builds a file with one step, such as [("x", ("Sleep", (0,)))]. Both files are
        // overwritten for each case, and a new flasher reads them.
        rules(std::string("[(\"x\", ") + c.tool_call + ")]");
        input("in.txt", c.file_content);
        auto f = run(services());
        ASSERT_EQ(f->results().size(), 1u) << c.tool_call;
        EXPECT_EQ(f->results()[0].second, c.status) << c.tool_call << " printing " << c.file_content;
    }
}

TEST_F(FlashStation, AFailingToolFailsItsStepAndTheRunGoesOn) {
    // The settings still name the folder, so the flasher tries to start a program that isn't
    // there. This covers a failed start, next to the failed output of bad.jlink.
    fs::remove_all(fs::path(settings.tool_folder("LatticeFPGA")));
    rules(
        R"([("fpga", ("LatticeFPGA", ("a.xcf",))), ("spi", ("JLink", ("bad.jlink",))), ("ok", ("JLink", ("ok.jlink",)))])");
    input("a.xcf", "");
    input("bad.jlink", "Erase Failed\n");
    input("ok.jlink", "done\n");
    auto f = run(services());
    EXPECT_EQ(f->status_text(),
              "LatticeFPGA('a.xcf',): FAILED\nJLink('bad.jlink',): FAILED\nJLink('ok.jlink',): SUCCESS\n");
    // Without an application bundle there is no application line; the report is still written.
    const std::string report =
        testsupport::read_file(fs::path(settings.text("report_folder")) / f->report_name());
    EXPECT_NE(report.find("Error: cannot start"), std::string::npos) << report;
    EXPECT_EQ(report.find("APP:"), std::string::npos);
}

TEST_F(FlashStation, StepsOfAListRunAtTheSameTimeAndTheRunWaitsForAll) {
    // Each stand-in waits for its partner to have started; alone it fails.
    rules(
        R"([[("a", ("JLink", ("a.jlink",))), ("b", ("LatticeFPGA", ("b.xcf",)))], ("c", ("FlashCat", ("c.bin",)))])");
    // MEET makes the program announce itself and wait about ten seconds for the other. Run one
    // after the other, the first would print "Failed: alone" and its step would fail.
    input("a.jlink", "MEET " + file_in(work(), "b.xcf") + "\n");
    input("b.xcf", "MEET " + file_in(work(), "a.jlink") + "\n");
    input("c.bin", "Performing WRITE of 1 bytes\n");
    auto f = run(services());
    EXPECT_EQ(f->status_text(),
              "JLink('a.jlink',): SUCCESS\nLatticeFPGA('b.xcf',): SUCCESS\nFlashCat('c.bin',): SUCCESS\n");
    // The single step began only after both ended.
    const std::string c = calls();
    // Picks the last recorded line: searching from size - 2 skips the final newline and finds the
    // one before it. In "A\nB\n" that is index 1, so the line starts at 2. The name with its space
    // is 16 characters long.
    EXPECT_EQ(c.substr(c.rfind('\n', c.size() - 2) + 1, 16), "FlashcatUSB.exe ");
}

TEST_F(FlashStation, StopKillsRunningProgramsAndWritesNoReport) {
    rules(
        R"([[("a", ("JLink", ("hang.jlink",))), ("b", ("Sleep", (3600,)))], ("c", ("JLink", ("never.jlink",)))])");
    input("hang.jlink", "HANG\n");
    input("never.jlink", "");
    auto f = flasher();
    std::thread worker([&] { f->execute(); });
    // The pid file shows that the program is really running, so the stop meets a live process and
    // not one still to be started.
    ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(work() / "hang.jlink.pid"); }));
    const pid_t pid = std::stoi(testsupport::read_file(work() / "hang.jlink.pid"));
    // Signal 0 sends nothing and only asks whether the process exists.
    ASSERT_EQ(::kill(pid, 0), 0);
    // The join below returns soon only if the stop also breaks off the 3600 second Sleep running
    // beside the program.
    f->stop_execution();
    worker.join();
    // A killed child that nobody has waited for still counts as existing, so this also requires
    // the flasher to have collected it.
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_EQ(calls().find("never.jlink"), std::string::npos);
    EXPECT_FALSE(fs::exists(fs::path(settings.text("report_folder")) / f->report_name()));
    // A stopped run must still bring the progress to 100, although it writes no report.
    EXPECT_TRUE(ui.ended());
}

TEST_F(FlashStation, AManualStepWaitsForTheOperator) {
    rules(R"([("m", ("ManualOperation", ("Connect the JTAG cable",))), ("c", ("FlashCat", ("c.bin",)))])");
    input("c.bin", "Performing WRITE of 1 bytes\n");
    // Set before the worker starts, because the flag is read on the worker's thread without a
    // lock.
    ui.answer_dialogs = false;
    auto f = flasher();
    std::thread worker([&] { f->execute(); });
    ASSERT_TRUE(testsupport::wait_until([&] { return ui.dialog_count() == 1; }));
    EXPECT_EQ(ui.dialogs[0], "Connect the JTAG cable");
    // Until the operator closes the dialog nothing else runs.
    EXPECT_TRUE(testsupport::wait_until([&] {
        // The worker may be adding progress at this moment, so the list is read under the lock. A
        // step that is still waiting shows its call without a result.
        std::lock_guard lock(ui.mutex);
        return !ui.progress.empty() &&
               ui.progress.back().second == "ManualOperation('Connect the JTAG cable',)\n";
    }));
    EXPECT_EQ(calls(), "");
    // Sends the answer that RecordingUI would have given by itself with answer_dialogs on.
    toolkit::get_defer_channel(flash::kManualChannel)->put("done");
    worker.join();
    EXPECT_EQ(f->status_text(),
              "ManualOperation('Connect the JTAG cable',): SUCCESS\nFlashCat('c.bin',): SUCCESS\n");
}

// The rules are read by execute, not by the constructor, so the error arrives as the last progress
// text and not as an exception. It must come before any tool is called or the passport is written.
TEST_F(FlashStation, AnUnreadableRulesFileEndsTheRunWithItsError) {
    rules(R"([("x", ("FlashCat", ("../outside.bin",)))])");
    auto f = run(services());
    ASSERT_TRUE(ui.ended());
    EXPECT_NE(ui.progress.back().second.find("refused file name \"../outside.bin\""), std::string::npos);
    EXPECT_EQ(calls(), "");
    EXPECT_FALSE(fs::exists(work() / "passport.bin"));
}

} // namespace flashtest
