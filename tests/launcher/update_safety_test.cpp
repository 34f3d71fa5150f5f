// What keeps a device and the user's choices safe in the window's installations: a close during
// a firmware write waits for it, a bundle that cannot be written leaves the device alone, a
// Downgrade is offered exactly when it would install, and the automatic server installation
// stays out of the add-drivers procedure's way.
#include "update_fixture.h"

#include "platform/raw_file.h"
#include "sw_bundle/pending_firmware.h"
#include "toolkit/critical_work.h"
#include "toolkit/sha512.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <chrono>
#include <cstdlib>
#include <unistd.h>

using namespace mainwintest;
using namespace updatetest;

// Runs the launcher window against a simulated device and a simulated online service, and judges
// each outcome by the console, the device's own state and the stored records. Catalog, stored
// records and simulator are prepared before the window opens, because the repair and resume tests
// click no Update button: opening the window is what sets them going. Two stores carry state
// between runs: PendingFirmwareStore holds the write that was begun for a device, and
// InstallHistory holds the results, newest first. The last test is disabled by default and repeats
// the interruption at many points of a whole update, with a table of the results.
class UpdateSafetyTest : public UpdateProcessTest {};

TEST_F(UpdateSafetyTest, AWindowClosedDuringAFirmwareWriteClosesOnceTheDeviceRunsItsNewFirmware) {
    store()->set("install_panel_mode", 0);
    auto config = device_config(kKestra);
    config.restart_delay = 1.0; // the write lasts long enough to be interrupted
    start_sim({config});
    open_fast();
    auto* row = offered_row(kKestra);
    ASSERT_TRUE(row);
    // Both answers are queued before the click, so that they are ready when the click brings up
    // the dialogs.
    kit_answers().push_answer(true); // the confirmation
    kit_answers().push_answer(true); // the firmware warning
    QTest::mouseClick(row->update_button, Qt::LeftButton);
    // The close must come while critical work runs. Closing earlier would test an ordinary close,
    // and would prove nothing about the write.
    ASSERT_TRUE(guitest::wait_for([] { return toolkit::critical_work_running(); }, 20)) << console_text();

    // The close is refused for now but remembered: the window stays visible with closing still
    // false, and a notice gives the reason. Nothing calls close() a second time, so the wait for
    // closing below succeeds only if the window carries out the first request by itself.
    window->close();
    EXPECT_TRUE(window->isVisible()) << "closed in the middle of a firmware write";
    EXPECT_FALSE(window->closing);
    auto* notice = visible_dialog<launcher::kit::MessageDialog>();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text(), launcher::MainDialog::kFirmwareRunning);

    ASSERT_TRUE(guitest::wait_for([&] { return window->closing; }, 30)) << console_text();
    EXPECT_FALSE(toolkit::critical_work_running());
    auto& device = sim->device(kKestra);
    EXPECT_TRUE(console_has("<b>Kestra 16 Firmware</b>: SUCCESS")) << console_text();
    // The device restarts its application by itself once the boot loader was told to.
    EXPECT_TRUE(guitest::wait_for([&] {
        return device.mode() == "app" && device.firmware_version() == "2.4.0";
    })) << device.mode()
        << " " << device.firmware_version();
}

TEST_F(UpdateSafetyTest, AFirmwareBundleThatCannotBeWrittenLeavesTheDeviceInItsApplicationAndSaysWhy) {
    store()->set("install_panel_mode", 0);
    // Replaces the bundle in the folder the simulated service serves from with plain text. The
    // catalog is set again afterwards, and the expected end is an unreadable package, not a failed
    // download.
    testsupport::write_file(scratch.path() / "kestra16-2.4.0.zip", "placeholder, not a bundle");
    vorn_sim->set_catalog(catalog, scratch.path().string());
    start_sim({device_config(kKestra)});
    open_fast();
    auto* row = offered_row(kKestra);
    ASSERT_TRUE(row);
    kit_answers().push_answer(true);
    kit_answers().push_answer(true);
    QTest::mouseClick(row->update_button, Qt::LeftButton);
    ASSERT_TRUE(guitest::wait_for([&] { return update_finished(); }, 30)) << console_text();
    EXPECT_TRUE(console_has("<b>Kestra 16 Firmware</b>: FAILED")) << console_text();
    // The general advice, then the component's own reason.
    const std::string advice = update::cause_line(
        sw_bundle::InstallOutcome::failure(sw_bundle::InstallError::PackageUnreadable, ""));
    const auto lines = console_lines();
    // The advice was built with an empty reason, so it is just the general part of the message.
    // rfind with position 0 is a starts-with test: a line must begin with the advice and a line
    // break, and whatever follows is the component's reason, which is not compared.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.rfind(advice + "<br>", 0) == 0;
    })) << console_text();
    // No restart_boot among the commands shows that the bundle was rejected before the device was
    // asked to leave its application. A check of the final mode alone would also pass for a device
    // that went to the boot loader and came back.
    const auto commands = sim->device(kKestra).received_commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "restart_boot"), 0);
    EXPECT_TRUE(vorn_sim->installs().empty());
    const auto history = sw_bundle::InstallHistory::launcher().records();
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.front().code, "package_unreadable");
}

TEST_F(UpdateSafetyTest, DowngradeIsEnabledExactlyWhenItWouldInstallAndInstallsTheOlderVersion) {
    // The Pellin's panel in 1.0.0 (installed) and 0.9.0.
    Json older = catalog["bundles"]["pellin16"]["versions"][0];
    // The copy gets the older number in two places, the bundle and its component. The bundle's
    // number is the one reported to the service at the end, and the component's is the version of
    // the panel itself; both are expected to be 0.9.0.
    older["version"] = "0.9.0";
    older["components"][0]["version"] = "0.9.0";
    catalog["bundles"]["pellin16"]["versions"].push_back(older);
    vorn_sim->set_catalog(catalog, scratch.path().string());
    install_recording_panel(kPellin, "1.0.0", scratch.path() / "record.txt");
    start_sim({device_config(kPellin)});
    open_fast();
    launcher::DeviceRow* row = nullptr;
    // The row is looked up anew on each poll and kept in the outer variable, so the steps below
    // use the row that was seen with both versions in its list.
    ASSERT_TRUE(
        guitest::wait_for([&] { return (row = row_of(kPellin)) && row->updates_combo->count() == 2; }));
    const int old_index = row->updates_combo->findText("0.9.0  (old)");
    // findText returns -1 when no entry has exactly this text, including the two spaces. Selecting
    // -1 would clear the choice and make the button checks below meaningless, so the test stops
    // here and prints the entries.
    ASSERT_GE(old_index, 0) << items(row->updates_combo).join(",").toStdString();
    row->updates_combo->setCurrentIndex(old_index);
    EXPECT_EQ(row->update_button->text(), "Downgrade");
    EXPECT_FALSE(row->update_button->isEnabled()) << "\"If newer\" installs no older version";

    store()->set("install_panel_mode", 2);
    row->refresh();
    // The entry is searched again after the refresh instead of reusing old_index, so the test does
    // not depend on the list keeping its order or its selection.
    row->updates_combo->setCurrentIndex(row->updates_combo->findText("0.9.0  (old)"));
    ASSERT_TRUE(row->update_button->isEnabled());
    kit_answers().push_answer(true);
    QTest::mouseClick(row->update_button, Qt::LeftButton);
    ASSERT_TRUE(guitest::wait_for([&] { return update_finished(); }, 30)) << console_text();
    EXPECT_TRUE(console_has("<b>Pellin 16 Control Panel</b>: SUCCESS")) << console_text();
    EXPECT_EQ(control::Panel(kPellin).version_installed().str(), "0.9.0");
    // The report to the service may arrive after the console has shown success, so it is waited
    // for before its content is read.
    ASSERT_TRUE(guitest::wait_for([&] { return vorn_sim->installs().size() == 1; }));
    EXPECT_EQ(vorn_sim->installs().front()["bundle_version"], "0.9.0");
}

TEST_F(UpdateSafetyTest, ASecondInstallationWhileOneRunsIsRefusedWithWhatRuns) {
    start_sim({device_config(kPellin)});
    open_fast();
    auto* row = offered_row(kPellin);
    ASSERT_TRUE(row);
    // The lease stays in a local variable, so the installation counts as running until the test
    // ends. The words passed here return at the start of the refusal: "Adding drivers" becomes
    // "Adding drivers is running."
    auto lease = update::try_begin_installation("Adding drivers");
    ASSERT_TRUE(lease);
    kit_answers().push_answer(true);
    QTest::mouseClick(row->update_button, Qt::LeftButton);
    auto* refusal = visible_dialog<launcher::kit::ErrorDialog>();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->text(), "Adding drivers is running. Try again when it has finished.");
    EXPECT_FALSE(window->update_thread_alive());
}

TEST_F(UpdateSafetyTest, AnInstallationOfAnotherProgramHoldsTheWindowBackWithItsWords) {
    start_sim({device_config(kPellin)});
    open_fast();
    auto* row = offered_row(kPellin);
    ASSERT_TRUE(row);
    // Another open handle of the lock is another holder, as the command-line tool is.
    platform::RawFile other;
    // Opening, locking and then writing follows the order of a real holder: the lock is what keeps
    // others out, and the text only says who holds it.
    ASSERT_TRUE(other.open_rw(update::installation_lock_path()));
    ASSERT_TRUE(other.try_lock());
    // The line break belongs to the file, not to the message. "An update from kolvrane-cli" plus a
    // line break must appear in the refusal as "An update from kolvrane-cli is running." on one
    // line.
    ASSERT_TRUE(other.replace_contents("An update from kolvrane-cli\n"));
    kit_answers().push_answer(true);
    QTest::mouseClick(row->update_button, Qt::LeftButton);
    auto* refusal = visible_dialog<launcher::kit::ErrorDialog>();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->text(), "An update from kolvrane-cli is running. Try again when it has finished.");
    EXPECT_FALSE(window->update_thread_alive());
    // Version 0 stands for a panel that is not installed, so the refused click changed nothing on
    // the computer.
    EXPECT_EQ(control::Panel(kPellin).version_installed(), toolkit::version("0"));
    // Released (the tool ended), the window installs again.
    other.close();
    // The test does not clear the text it wrote, so this also shows that a leftover line in the
    // file is not taken for a running installation once the lock is gone.
    EXPECT_FALSE(update::installation_running());
}

// An earlier run verified the Kestra's firmware 2.4.0 into its versions folder, then was killed:
// the record of the write it began.
static sw_bundle::PendingFirmware verified_pending_write(vornsim::VornSimulator& vorn,
                                                         const fs::path& scratch) {
    const std::string file_url = vorn.url("/software/firmware/kestra16/2.4.0/kestra16-2.4.0.zip");
    // The digest is taken from the same file the simulated service hands out, so the check of the
    // download passes. A test that replaces the file has to do so before calling this function.
    const std::string sha512 = toolkit::file_sha512((scratch / "kestra16-2.4.0.zip").string());
    auto firmware = control::make_component("firmware", "kestra16", platform::current_os());
    firmware->load_description(Json{{"name", "Kestra 16 Firmware"},
                                    {"slug", "firmware-kestra16"},
                                    {"version", "2.4.0"},
                                    {"url", file_url},
                                    {"hash_sha512", sha512},
                                    {"changes", ""}});
    // A real download puts the file into the versions folder, the one place a pending record may
    // point to. The check is an EXPECT because ASSERT leaves with a bare return, which a function
    // with a return value does not allow.
    EXPECT_TRUE(firmware->download());
    // The phase keeps its default, which stands for a run whose file was already verified. A test
    // of an interrupted download has to change it.
    return sw_bundle::PendingFirmware{kKestra, "firmware-kestra16",   "2.4.0", firmware->stored_download(),
                                      sha512,  "2026-12-31T23:00:00Z"};
}

TEST_F(UpdateSafetyTest, ADeviceLeftInItsBootLoaderIsRepairedWithoutAQuestionAndWithoutTheOnlineService) {
    // The record is made while the service still answers, because making it downloads the
    // firmware. With the fault injected first, this step would fail.
    const auto pending = verified_pending_write(*vorn_sim, scratch.path());
    sw_bundle::PendingFirmwareStore::launcher().put(pending);
    vorn_sim->inject(vornsim::Fault::respond(503, "{}", "", -1)); // the online service is down
    auto config = device_config(kKestra);
    config.mode = "boot";
    start_sim({config});

    open_fast();
    // The row says what is wrong and what happens.
    EXPECT_TRUE(guitest::wait_for([&] {
        auto* row = row_of(kKestra);
        return row && row->boot_mode_lbl->isVisible() &&
               row->boot_mode_lbl->text() == QString::fromUtf8("Firmware incomplete \u2013 repairing\u2026");
    }));
    auto& device = sim->device(kKestra);
    ASSERT_TRUE(
        guitest::wait_for([&] { return device.mode() == "app" && device.firmware_version() == "2.4.0"; }, 30))
        << console_text();
    ASSERT_TRUE(guitest::wait_for([&] { return update_finished(); }, 10)) << console_text();
    // The heading differs from the "Kestra 16 Firmware" of the catalog that the other tests
    // expect. With the service down there is no catalog entry to take the name from.
    EXPECT_TRUE(console_has("<b>Kolvrane Kestra 16 Firmware</b>: SUCCESS")) << console_text();
    EXPECT_NE(console_text().find("did not finish its last firmware update"), std::string::npos)
        << console_text();
    EXPECT_FALSE(sw_bundle::PendingFirmwareStore::launcher().get(kKestra));
    const auto history = sw_bundle::InstallHistory::launcher().records();
    // One start of the window yields two records. The older one, at index 1, closes the run that
    // was killed as interrupted, and the newer one, at index 0, is the repair that followed.
    ASSERT_GE(history.size(), 2u);
    EXPECT_EQ(history[0].result, sw_bundle::kResultSuccess);
    EXPECT_EQ(history[0].version_after, "2.4.0");
    EXPECT_EQ(history[1].result, sw_bundle::kResultInterrupted);
    EXPECT_EQ(history[1].device, kKestra);
}

TEST_F(UpdateSafetyTest, APlantedPendingRecordOutsideTheFirmwareFolderIsNotWritten) {
    const fs::path planted = scratch.path() / "planted.zip";
    // The bundle is well formed and its digest in the record is correct, so the only ground left
    // for refusing it is that it lies outside the versions folder. A broken file would be refused
    // for another reason and would hide a missing check of the folder.
    devsim::write_firmware_bundle(planted.string(), "6.6.6",
                                  {{"cpu.bin", 0, 12, payload(100, 3), std::nullopt, std::nullopt}});
    sw_bundle::PendingFirmware pending{kKestra,
                                       "firmware-kestra16",
                                       "6.6.6",
                                       planted.string(),
                                       toolkit::file_sha512(planted.string()),
                                       "2026-12-31T23:00:00Z"};
    sw_bundle::PendingFirmwareStore::launcher().put(pending);
    // The online service is down: its offer cannot stand in.
    vorn_sim->inject(vornsim::Fault::respond(503, "{}", "", -1));
    auto config = device_config(kKestra);
    config.mode = "boot";
    start_sim({config});
    // Capturing starts before the window opens, because the pending record is examined during
    // start-up and its message could otherwise be missed.
    testsupport::LogCapture log;
    open_fast();
    // The planted file is refused, and no verified firmware of the type is on this computer.
    ASSERT_TRUE(guitest::wait_for([&] { return log.contains("No verified firmware of kestra16"); }, 10))
        << log.text();
    EXPECT_TRUE(log.contains("names no file of its versions folder")) << log.text();
    EXPECT_FALSE(window->update_thread_alive());
    EXPECT_TRUE(guitest::wait_for([&] {
        return row_of(kKestra)->boot_mode_lbl->text() ==
               QString::fromUtf8(
                   "Firmware incomplete \u2013 the online service did not answer; F5 asks again");
    })) << row_of(kKestra)->boot_mode_lbl->text().toStdString();
    // Both checks are needed: the planted version must not arrive on the device, and the device
    // must still wait in its boot loader, ready for a later repair from a proper source.
    EXPECT_NE(sim->device(kKestra).firmware_version(), "6.6.6");
    EXPECT_EQ(sim->device(kKestra).mode(), "boot");
}

TEST_F(UpdateSafetyTest, ADeviceInItsBootLoaderWithNoFirmwareOnThisComputerIsRepairedFromTheOffer) {
    auto config = device_config(kKestra);
    config.mode = "boot";
    config.firmware_version = "0.9.0";
    start_sim({config});
    open_fast();
    auto& device = sim->device(kKestra);
    ASSERT_TRUE(
        guitest::wait_for([&] { return device.mode() == "app" && device.firmware_version() == "2.4.0"; }, 30))
        << console_text();
    ASSERT_TRUE(guitest::wait_for([&] { return update_finished(); }, 10)) << console_text();
    EXPECT_TRUE(console_has("<b>Kestra 16 Firmware</b>: SUCCESS")) << console_text();
    // Only the firmware: the panel of the same bundle waits for the user.
    EXPECT_EQ(console_text().find("Control Panel</b>"), std::string::npos) << console_text();
    // Exactly one record is expected. No pending write was stored for this device, so there is no
    // earlier run to record as interrupted, as there is in the repair from a stored file.
    const auto history = sw_bundle::InstallHistory::launcher().records();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].result, sw_bundle::kResultSuccess);
    EXPECT_EQ(history[0].type, "firmware");
    EXPECT_EQ(history[0].device, kKestra);
}

// The connection went at the very end of a write: the run recorded a failure, but the device
// comes back running the new firmware (or, cut earlier, its old one).
static void put_cut_off_write() {
    // The file does not exist and the digest is not a real one, so nothing could be written from
    // this record. A success can only come from comparing the device's version with the 2.4.0
    // named here.
    sw_bundle::PendingFirmware pending{kKestra,  "firmware-kestra16",
                                       "2.4.0",  "/nowhere/kestra16-2.4.0.zip",
                                       "digest", "2026-12-31T23:00:00Z"};
    // Settled means that the run has already recorded its own end. The window therefore adds no
    // interrupted entry, and the test that follows can expect a single record.
    pending.settled = true;
    sw_bundle::PendingFirmwareStore::launcher().put(pending);
}

TEST_F(UpdateSafetyTest, AWriteCutOffAfterTheDeviceTookItIsRecordedAsASuccess) {
    put_cut_off_write();
    auto config = device_config(kKestra);
    config.firmware_version = "2.4.0";
    start_sim({config});
    open_fast();
    // The record disappears once the device is seen running 2.4.0, the version it names. No update
    // runs here, so there is no console result to wait for.
    ASSERT_TRUE(guitest::wait_for([] { return !sw_bundle::PendingFirmwareStore::launcher().get(kKestra); }));
    const auto history = sw_bundle::InstallHistory::launcher().records();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].result, sw_bundle::kResultSuccess);
    EXPECT_EQ(history[0].version_after, "2.4.0");
    EXPECT_EQ(history[0].device, kKestra);
}

TEST_F(UpdateSafetyTest, AnUpdateCutOffBeforeTheDeviceTookItResumesWithoutAClick) {
    struct Case {
        const char* name;
        bool file_verified; // killed after the download (else while the file was fetched)
        bool service_up;
    };
    for (const Case c : {Case{"cut off before the write, the service down", true, false},
                         Case{"cut off during the download", false, true}}) {
        SCOPED_TRACE(c.name);
        auto pending = verified_pending_write(*vorn_sim, scratch.path());
        // Turns the verified record into one of a run killed while fetching: no file, no path, and
        // the download phase. The resume has to fetch the bundle again, which is why this case
        // needs the service up.
        if (!c.file_verified) {
            fs::remove(pending.file);
            pending.file.clear();
            pending.phase = sw_bundle::PendingFirmware::kPhaseDownload;
        }
        sw_bundle::PendingFirmwareStore::launcher().put(pending);
        if (!c.service_up)
            vorn_sim->inject(vornsim::Fault::respond(503, "{}", "", -1));
        auto config = device_config(kKestra);
        config.firmware_version = "2.3.0";
        start_sim({config});
        open_fast();
        // The row says what happens while the device still runs its old firmware.
        EXPECT_TRUE(guitest::wait_for([&] {
            auto* row = row_of(kKestra);
            return row && row->boot_mode_lbl->isVisible() &&
                   row->boot_mode_lbl->text() ==
                       QString::fromUtf8("Firmware update to 2.4.0 was cut off \u2013 resuming\u2026");
        })) << (row_of(kKestra) ? row_of(kKestra)->boot_mode_lbl->text().toStdString() : "no row");
        auto& device = sim->device(kKestra);
        ASSERT_TRUE(guitest::wait_for(
            [&] { return device.mode() == "app" && device.firmware_version() == "2.4.0"; }, 30))
            << console_text();
        ASSERT_TRUE(guitest::wait_for([&] { return update_finished(); }, 10)) << console_text();
        // Only the end of the heading is compared, because the name before it depends on whether
        // the service answers: "Kolvrane Kestra 16 Firmware" when it is down and "Kestra 16
        // Firmware" when it is up.
        EXPECT_NE(console_text().find("Firmware</b>: SUCCESS"), std::string::npos) << console_text();
        EXPECT_NE(console_text().find("its firmware update to 2.4.0 was cut off and resumes now"),
                  std::string::npos)
            << console_text();
        EXPECT_TRUE(guitest::wait_for([&] { return !row_of(kKestra)->boot_mode_lbl->isVisible(); }));
        EXPECT_FALSE(sw_bundle::PendingFirmwareStore::launcher().get(kKestra));
        const auto history = sw_bundle::InstallHistory::launcher().records();
        ASSERT_GE(history.size(), 2u);
        EXPECT_EQ(history[0].result, sw_bundle::kResultSuccess);
        EXPECT_EQ(history[0].version_after, "2.4.0");
        EXPECT_EQ(history[1].result, sw_bundle::kResultInterrupted);
        // The window goes before the simulator, so it does not see its device vanish and react to
        // that while the case is being cleared away.
        window.reset();
        stop_sim();
        // The next window must not hear this simulator's services.
        guitest::wait_for(
            [&] { return browser->found_services(std::string(net::CONTROL_SERVICE_TYPE)).empty(); }, 5);
        // The first case leaves the service answering 503. The second begins with a download in
        // verified_pending_write, which would fail if the fault stayed.
        vorn_sim->clear_faults();
        // Without this, the two records of the first case would already satisfy the size check of
        // the second.
        frame::get_storage(sw_bundle::InstallHistory::launcher().path())->remove("records");
    }
}

TEST_F(UpdateSafetyTest, AResumeWhoseCheckFailsLeavesTheDeviceRunningAndSaysWhatToDo) {
    sw_bundle::PendingFirmwareStore::launcher().put(verified_pending_write(*vorn_sim, scratch.path()));
    auto config = device_config(kKestra);
    config.firmware_version = "2.3.0";
    start_sim({config});
    // Its control panel holds the device: nothing is written without the user.
    client = std::make_unique<vorn::VornClient>("Test/1", 2.0, 1, 1);
    auto o = fast();
    // Replaces the check for a running panel with one that says yes for any device. The resume
    // then starts by itself but stops at this check, before the device is touched.
    o.preflight.panel_running = [](const std::string&) { return true; };
    open(std::move(o));
    ASSERT_TRUE(guitest::wait_for([&] { return update_finished(); }, 20)) << console_text();
    EXPECT_EQ(sim->device(kKestra).firmware_version(), "2.3.0");
    EXPECT_EQ(sim->device(kKestra).mode(), "app");
    // The console is dismissed first, as a user would do, and then the row must say that the next
    // step is theirs.
    window->update_console->ok_btn()->click();
    EXPECT_TRUE(guitest::wait_for([&] {
        return row_of(kKestra)->boot_mode_lbl->text() ==
               QString::fromUtf8("Firmware update to 2.4.0 was cut off \u2013 press Update to try again");
    })) << row_of(kKestra)->boot_mode_lbl->text().toStdString()
        << "\n"
        << console_text();
    // The record outlives the failed attempt, so the interrupted update is still known when the
    // user presses Update or the window starts again.
    EXPECT_TRUE(sw_bundle::PendingFirmwareStore::launcher().get(kKestra));
}

// The proof, run on demand (about 10 s per interruption):
//   test_launcher --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_Interruptions*'
// KOLVRANE_PROOF_POINTS interruptions (default 10) per kind, spread over the device commands of a
// whole update, for each kind: the power cut (the simulator ends and comes back with its flash as
// it was), the connection cut for 0.2 s to 3 s, the Launcher killed (the update runs in the
// command-line tool, which shares its engine and data folder, killed with SIGKILL; then the window
// starts); each with the online service answering and with it down from the interruption on
// (KOLVRANE_PROOF_KINDS narrows: "power", "connection", "killed", "up", "down"). Nothing is
// clicked after the interruption.
TEST_F(UpdateSafetyTest, DISABLED_InterruptionsSpreadOverAnUpdateEndWithTheNewFirmware) {
    store()->set("install_panel_mode", 0);
    const int points =
        std::getenv("KOLVRANE_PROOF_POINTS") ? std::atoi(std::getenv("KOLVRANE_PROOF_POINTS")) : 10;
    const std::string kinds = std::getenv("KOLVRANE_PROOF_KINDS") ? std::getenv("KOLVRANE_PROOF_KINDS") : "";
    // An empty setting selects everything; otherwise the word only has to occur somewhere in the
    // text. A row runs when both its kind and its service state are found, so "power down" selects
    // the power cut with the service down and nothing else.
    const auto wanted = [&](const std::string& word) {
        return kinds.empty() || kinds.find(word) != std::string::npos;
    };
    auto config = device_config(kKestra);
    config.firmware_version = "2.3.0";
    config.restart_delay = 0.3;
    config.boot_loader.fast_upload = false; // block by block: many commands to cut between
    int run = 0;
    // The name is built at the time of the call, from the current run number. Raising run gives a
    // new file and so a device with the old firmware, while calling again with the same number
    // brings back the flash as the interruption left it.
    const auto state = [&] { return (scratch.path() / ("flash" + std::to_string(run) + ".json")).string(); };
    const auto running_new = [&] {
        auto& d = sim->device(kKestra);
        return d.mode() == "app" && d.firmware_version() == "2.4.0";
    };
    // Returns false without side effects until the row shows the old firmware, so it can be
    // polled. Answers are queued only when the click follows at once; queued on each poll, they
    // would pile up and answer later dialogs.
    const auto start_update = [&] {
        auto* row = offered_row(kKestra);
        if (!row || row->device()->firmware != "2.3.0")
            return false;
        kit_answers().push_answer(true); // the confirmation
        kit_answers().push_answer(true); // the firmware warning
        QTest::mouseClick(row->update_button, Qt::LeftButton);
        return true;
    };
    // Waits for both the window's own thread and the installation lock, then dismisses the
    // console, so that the next point starts from an idle window.
    const auto settle = [&] {
        guitest::wait_for([&] { return !window->update_thread_alive() && !update::installation_running(); },
                          60);
        if (window->update_console->isVisible())
            window->update_console->ok_btn()->click();
    };
    // The power comes back after the device's last announcement has gone.
    const auto power_back = [&] {
        // Waits up to 3 s for the row to go, so that the window meets the restarted device as a
        // new arrival instead of a row that never left.
        sim.reset();
        guitest::wait_for([&] { return row_of(kKestra) == nullptr; }, 3);
        start_sim({config}, false, {}, state());
    };
    // The first run is not interrupted. It measures how many commands a whole update takes, and
    // the cuts below are placed as fractions of that total.
    start_sim({config}, false, {}, state());
    client = std::make_unique<vorn::VornClient>("Test/1", 2.0, 1, 1);
    auto o = fast();
    // As long as a device takes to restart into its application and be announced again.
    o.repair_grace_ms = 1500;
    open(std::move(o));
    ASSERT_TRUE(start_update());
    ASSERT_TRUE(guitest::wait_for(running_new, 60)) << console_text();
    const std::size_t total = sim->device(kKestra).received_commands().size();
    settle();

    // What the window shows when the device did not end with the new firmware.
    const auto window_state = [&] {
        // The window is tested for null before use because one kind of interruption destroys and
        // reopens it.
        std::string out = console_text();
        auto* r = window ? row_of(kKestra) : nullptr;
        out += r ? " row: " + r->device()->mode + " " + r->device()->firmware + " [" +
                       r->boot_mode_lbl->text().toStdString() + "]"
                 : " no row";
        out += window && window->update_thread_alive() ? " updating" : "";
        if (const auto running = update::installation_running())
            out += " installation running: " + *running;
        return out;
    };
    // One line of the final table. Times are kept for the successful points only, so median and
    // worst say nothing about the misses, which are listed with the state of the window.
    struct Row {
        std::string kind;
        int good = 0;
        std::vector<double> seconds;
        std::vector<std::string> misses;
    };
    // The command-line tool sees what the window sees.
    const fs::path cli_settings = scratch.path() / "cli_settings.json";
    {
        auto& st = settingskit::settings();
        // The tool is a separate process and does not see the settings made inside this one, so
        // they are written to a file. The mark contains the process id to keep it apart from other
        // launchers on the computer, and statistics go to a local address.
        Json cs{{"NET_INTERFACES", {"lo"}},
                {"BEACON_PORT", beacon_port()},
                {"SINGLE_INSTANCE_MARK", "_KOL_PROOF_" + std::to_string(::getpid())},
                {"INTERNET_CHECK_HOST", "127.0.0.1"},
                {"DOWNLOAD_STATISTICS_SERVER", "http://127.0.0.1:9/s"}};
        for (const char* key : {"VORN_UM_SERVER", "VORN_DFM_SERVER", "VORN_CA_FILE", "DOWNLOAD_CA_FILE",
                                "VORN_CLIENT_ID", "VORN_CLIENT_SECRET", "VORN_TOKEN_KEY"})
            cs[key] = st.get_or(key, std::string());
        testsupport::write_file(cli_settings, cs.dump());
    }
    // After the interruption: the device ends with the new firmware without a click, or not.
    const auto outcome = [&](Row& row, int k, std::size_t cut, const std::string& how,
                             std::chrono::steady_clock::time_point back) {
        // A miss is noted, not asserted, so one bad point does not end a long run and the table
        // still appears. The verdict falls at the end, where the good points are compared with the
        // number of points.
        const bool ok = guitest::wait_for(running_new, 60);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
        std::cout << row.kind << ", point " << k << " after " << cut << " of " << total << " commands" << how
                  << ": "
                  << (ok ? "new firmware"
                         : "NOT new (" + sim->device(kKestra).mode() + " " +
                               sim->device(kKestra).firmware_version() + ")")
                  << " after " << took << " s" << std::endl;
        if (ok) {
            ++row.good;
            row.seconds.push_back(took);
        } else {
            row.misses.push_back(std::to_string(cut) + ": " + window_state());
        }
        // Settling comes before the faults are cleared, so that an update still running finishes
        // under the service state its row is about.
        settle();
        vorn_sim->clear_faults();
    };
    enum class Kind { Power, Connection, Killed };
    std::vector<Row> table;
    for (const Kind kind : {Kind::Power, Kind::Connection, Kind::Killed})
        for (const bool service_down : {false, true}) {
            const bool power = kind == Kind::Power;
            const char* name = kind == Kind::Power        ? "power"
                               : kind == Kind::Connection ? "connection"
                                                          : "killed";
            if (!wanted(name) || !wanted(service_down ? "down" : "up"))
                continue;
            Row row;
            row.kind = std::string(kind == Kind::Power        ? "power cut"
                                   : kind == Kind::Connection ? "connection cut"
                                                              : "Launcher killed") +
                       (service_down ? ", service down" : ", service up");
            for (int k = 1; k <= points; ++k) {
                ++run;
                power_back(); // a device of the old firmware (a new flash file)
                // Dividing by points + 1 keeps the cuts away from both ends. With 110 commands and
                // 10 points, k = 1 cuts after 10 commands and k = 10 after 100, so neither an
                // untouched nor a finished update is counted as an interruption.
                const std::size_t cut =
                    total * static_cast<std::size_t>(k) / static_cast<std::size_t>(points + 1);
                if (kind == Kind::Killed) {
                    // The window is closed first so that only the tool updates the device. The
                    // announcement is then awaited, because the tool has to find the device on the
                    // network by itself.
                    window.reset();
                    ASSERT_TRUE(announcement(kKestra, "app"));
                    QProcess tool;
                    auto env = QProcessEnvironment::systemEnvironment();
                    env.insert("SETTINGSKIT_MODULE", QString::fromStdString(cli_settings.string()));
                    tool.setProcessEnvironment(env);
                    tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
                    tool.start(KOLVRANE_CLI_EXE, {"update", QString::fromStdString(kKestra), "--yes",
                                                  "--quiet", "--listen", "1"});
                    ASSERT_TRUE(tool.waitForStarted(10000));
                    testsupport::wait_until(
                        [&] {
                            return sim->device(kKestra).received_commands().size() >= cut ||
                                   tool.state() == QProcess::NotRunning;
                        },
                        60);
                    // Read before the kill, since afterwards the tool is not running in either
                    // case and an early end could no longer be told apart.
                    const bool finished = tool.state() == QProcess::NotRunning;
                    tool.kill(); // SIGKILL: nothing of it runs on
                    tool.waitForFinished(10000);
                    // The service fails only after the kill, so the tool ran up to the cut with
                    // the service answering, as in the other kinds.
                    if (service_down)
                        vorn_sim->inject(vornsim::Fault::respond(503, "{}", "", -1));
                    if (finished)
                        std::cout << "(the tool ended before command " << cut << ")" << std::endl;
                    client = std::make_unique<vorn::VornClient>("Test/1", 2.0, 1, 1);
                    auto again = fast();
                    again.repair_grace_ms = 1500;
                    open(std::move(again));
                    // The clock starts when the window is open again, so the time shown is that of
                    // the recovery and not of the launcher's start.
                    const auto back = std::chrono::steady_clock::now();
                    outcome(row, k, cut, "", back);
                    continue;
                }
                // Polled because the restarted device must first be announced with its old
                // firmware and receive an offer.
                ASSERT_TRUE(guitest::wait_for([&] { return start_update(); }, 30)) << row.kind << " " << k;
                // The result is not checked: if the count is not reached in time, the interruption
                // still takes place, and the outcome is judged in the same way.
                guitest::wait_for([&] { return sim->device(kKestra).received_commands().size() >= cut; }, 60);
                // Spreads the length of the cut evenly over the points. With 10 points, k = 1
                // gives 0.2 s, k = 4 about 1.13 s and k = 10 gives 3.0 s. The max() avoids a
                // division by zero when there is only one point, which then gets 0.2 s.
                const double cut_seconds = 0.2 + 2.8 * (k - 1) / std::max(1, points - 1);
                if (service_down)
                    vorn_sim->inject(vornsim::Fault::respond(503, "{}", "", -1));
                if (power) {
                    // The run number has not changed since the start of this point, so the
                    // simulator returns with the half-written flash.
                    power_back(); // with the flash as it was
                } else {
                    sim->device(kKestra).cut_connections(cut_seconds);
                }
                const auto back = std::chrono::steady_clock::now();
                outcome(row, k, cut, power ? "" : " for " + std::to_string(cut_seconds) + " s", back);
            }
            table.push_back(std::move(row));
        }
    std::cout << "\n| Kind | New firmware without a click | From the interruption: median | worst |\n"
              << "|---|---|---|---|\n";
    for (auto& row : table) {
        // Sorting makes the last value the worst and the one at size / 2 the median. For 10 values
        // that is the sixth smallest, the upper of the two in the middle. A row without any
        // success prints 0.
        std::sort(row.seconds.begin(), row.seconds.end());
        std::cout << "| " << row.kind << " | " << row.good << " of " << points << " | "
                  << (row.seconds.empty() ? 0.0 : row.seconds[row.seconds.size() / 2]) << " s | "
                  << (row.seconds.empty() ? 0.0 : row.seconds.back()) << " s |\n";
        for (const auto& miss : row.misses)
            std::cout << "  missed at command " << miss << "\n";
        // A row passes only if each of its points ended with the new firmware. EXPECT lets the
        // remaining rows print even after one has failed.
        EXPECT_EQ(row.good, points) << row.kind;
    }
    std::cout << std::endl;
}
