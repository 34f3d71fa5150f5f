// The main window's update process against the simulators: a device's firmware and control
// panel installed from its row, a download whose digest does not match, a device unplugged
// after the confirmation, a planted resume command, and the rules of what is installed in
// which order.
#include "update_fixture.h"

#include <iostream>

using namespace mainwintest;
using namespace updatetest;

// Goes the whole way by mouse: row button, confirmation, warning about peripherals, panel, boot
// loader, firmware, restart and report to the service. No install mode is stored, so both
// components are due.
TEST_F(UpdateProcessTest, ADeviceRowsFirmwareAndPanelInstallThroughTheBootLoaderAndAreConfirmed) {
    start_sim({device_config(kKestra)});
    client = std::make_unique<vorn::VornClient>("Test/1", 2.0, 1, 1);
    auto o = fast();
    o.repair_grace_ms = 5000; // as long as the window waits for a written device to come back
    open(std::move(o));
    auto* row = offered_row(kKestra);
    ASSERT_TRUE(row);
    QTest::mouseClick(row->update_button, Qt::LeftButton);

    // Looked up without waiting, so the confirmation has to be open by the time the click returns.
    // The warning further down appears later and is polled for.
    auto* confirmation = visible_dialog<launcher::kit::ChangelogDialog>();
    ASSERT_TRUE(confirmation);
    EXPECT_TRUE(confirmation->text().contains("You are about to update"));
    EXPECT_TRUE(confirmation->text().contains("Kolvrane Kestra 16 - 1.1.0"));
    // The Kestra's panel and firmware need no administrator rights, so the text must not announce
    // them.
    EXPECT_FALSE(confirmation->text().contains("Privileges will be Required"));
    QTest::mouseClick(confirmation->ok_btn(), Qt::LeftButton);

    launcher::kit::QuestionDialog* warning = nullptr;
    ASSERT_TRUE(
        guitest::wait_for([&] { return (warning = visible_dialog<launcher::kit::QuestionDialog>()); }));
    EXPECT_EQ(warning->text(),
              "<center>Updating the device might damage your speakers!<br><br>UNPLUG ALL PERIPHERALS "
              "<br><br><br>" +
                  QString(39, ' ') + "or press Cancel to abort the operation</center>");
    QTest::mouseClick(warning->ok_btn(), Qt::LeftButton);

    // While its firmware is written the device is in its boot loader: the row says what happens,
    // not that the firmware is incomplete.
    bool said = false, misled = false;
    // Every poll samples the row's label, and both flags keep their value once set, so a text
    // shown only for a while still counts. The row is looked up anew each time and checked for
    // null, because it can vanish and be replaced while the device restarts. The end needs both a
    // finished console and a device back in its application.
    ASSERT_TRUE(guitest::wait_for(
        [&] {
            if (auto* r = row_of(kKestra); r && r->boot_mode_lbl->isVisible()) {
                said = said || r->boot_mode_lbl->text().startsWith("Its firmware is being written");
                misled = misled || r->boot_mode_lbl->text().contains("press Update");
            }
            return update_finished() && row_of(kKestra) && row_of(kKestra)->device()->mode == "app";
        },
        30))
        << console_text();
    EXPECT_TRUE(said);
    EXPECT_FALSE(misled); // nor, once written, until it is back in its application
    std::cout << "---- update console ----\n" << console_text() << "------------------------\n";
    const auto lines = console_lines();
    // Gives the index of a line, or lines.size() if it is missing.
    const auto at = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    EXPECT_LT(at("<b>Kestra 16 Control Panel</b>: SUCCESS"), at("<b>Kestra 16 Firmware</b>: SUCCESS"))
        << console_text();
    // Completes the order check above: with ten lines, the panel at 3 and no firmware line, 3 < 10
    // would pass there, but here 10 < 10 fails.
    EXPECT_LT(at("<b>Kestra 16 Firmware</b>: SUCCESS"), static_cast<long>(lines.size()));
    EXPECT_TRUE(console_has(" <br>All components installed successfully.<br>"));
    EXPECT_FALSE(console_has("Warning: some things failed to install."));

    auto& device = sim->device(kKestra);
    EXPECT_TRUE(guitest::wait_for([&] { return device.firmware_version() == "2.4.0"; }));
    const auto commands = device.received_commands();
    // One restart into the boot loader has to serve both files of the bundle, cpu.bin and
    // imx1.bin.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "restart_boot"), 1);
    // Back in its application with the new version, in a row of its own again.
    EXPECT_TRUE(guitest::wait_for([&] {
        auto* back = row_of(kKestra);
        return back && back->device()->mode == "app" && back->device()->firmware == "2.4.0";
    }));
    // The report may arrive after the console has finished, so it is waited for. The assertion
    // also guards front() against an empty list.
    ASSERT_TRUE(guitest::wait_for([&] { return vorn_sim->installs().size() == 1; }));
    const Json report = vorn_sim->installs().front();
    EXPECT_EQ(report["bundle_slug"], "kestra16");
    EXPECT_EQ(report["bundle_version"], "1.1.0");
    EXPECT_EQ(report["device_sn"], kKestra);
}

// Only the panel is left to install, so its bad download decides the outcome of the whole bundle:
// failed lines, the closing warning and no report.
TEST_F(UpdateProcessTest, ADownloadWhoseDigestDiffersFailsAndIsNotConfirmed) {
    store()->set("install_firmware_mode", 0);
    start_sim({device_config(kKestra)});
    open_fast();
    auto* row = offered_row(kKestra);
    ASSERT_TRUE(row);
    // The panel is the first component in the catalogue. The file is spoiled after the offer is
    // read and before the click, so the offer still carries the digest of the good file.
    vorn_sim->corrupt_file(url_path(*row->get_selected_bundle_version()->components.front()));
    // Queued before the click, since the kit takes the answer when the dialog would open.
    kit_answers().push_answer(true); // the confirmation
    QTest::mouseClick(row->update_button, Qt::LeftButton);

    ASSERT_TRUE(guitest::wait_for([&] { return update_finished(); }, 20)) << console_text();
    EXPECT_TRUE(console_has("<b>Kestra 16 Control Panel</b>: FAILED")) << console_text();
    EXPECT_TRUE(console_has(" <br>Some components failed."));
    EXPECT_TRUE(console_has("Warning: some things failed to install."));
    EXPECT_FALSE(console_has("<b>Kestra 16 Firmware</b>: SUCCESS")) << "firmware mode 0";
    // 1.4.2 is the version the simulated device starts with; the offered 2.4.0 must not have
    // reached it.
    EXPECT_EQ(sim->device(kKestra).firmware_version(), "1.4.2");
    // The condition is never true, so this simply lets 0.3 seconds pass. A report sent by mistake
    // gets time to arrive; an immediate check could miss it.
    guitest::wait_for([] { return false; }, 0.3);
    EXPECT_TRUE(vorn_sim->installs().empty());
}

// Checks that the update looks for each device again after the confirmation, and that one missing
// device does not stop the next.
TEST_F(UpdateProcessTest, ADeviceUnpluggedAfterTheConfirmationIsReportedAndTheOthersInstall) {
    store()->set("install_firmware_mode", 0);
    start_sim({device_config(kKestra), device_config(kPellin)});
    open_fast();
    ASSERT_TRUE(offered_row(kKestra));
    ASSERT_TRUE(offered_row(kPellin));
    // Ticks both rows and uses the window's common update action, so one confirmation covers both
    // devices.
    for (auto* row : window->device_rows())
        row->update_check->setChecked(true);
    window->on_update_btn_pressed();
    auto* confirmation = visible_dialog<launcher::kit::ChangelogDialog>();
    ASSERT_TRUE(confirmation);
    EXPECT_TRUE(confirmation->text().contains("Kolvrane Kestra 16 - 1.1.0"));
    EXPECT_TRUE(confirmation->text().contains("Kolvrane Pellin 16 - 1.0.0"));

    // The device goes while the confirmation is open: it is already part of the selection, but no
    // longer there when the update begins. Waiting for its row to vanish makes sure the window has
    // noticed before OK is clicked.
    sim->device(kKestra).stop();
    ASSERT_TRUE(guitest::wait_for([&] { return row_of(kKestra) == nullptr; }));
    QTest::mouseClick(confirmation->ok_btn(), Qt::LeftButton);

    ASSERT_TRUE(guitest::wait_for([&] { return update_finished(); }, 20)) << console_text();
    // A device that is not found gets its own line and does not count as a failed component, so
    // the closing warning stays away.
    EXPECT_TRUE(console_has("Could not update " + kKestra + "<br>Device not found")) << console_text();
    EXPECT_TRUE(console_has("<b>Pellin 16 Control Panel</b>: SUCCESS")) << console_text();
    EXPECT_FALSE(console_has("Warning: some things failed to install."));
    // One report only, for the Pellin: nothing was installed on the Kestra.
    ASSERT_TRUE(guitest::wait_for([&] { return vorn_sim->installs().size() == 1; }));
    EXPECT_EQ(vorn_sim->installs().front()["bundle_slug"], "pellin16");
}

// A first window supplies genuine bundle data, one record is altered, and a second window finds
// the command in the store at its start. The altered component must be dropped and the untouched
// bundle installed.
TEST_F(UpdateProcessTest, APlantedInstallCommandInstallsOnlyWhatTheServiceOffers) {
    start_sim({device_config(kKestra), device_config(kPellin)});
    // What the service offers for each device, as the rows would store it.
    open_fast();
    auto* kestra = offered_row(kKestra);
    auto* pellin = offered_row(kPellin);
    ASSERT_TRUE(kestra && pellin);
    // Taken as Json values before the window is reset; the row pointers must not be used after
    // that.
    Json pellin_data = pellin->bundle->data();
    Json kestra_data = kestra->bundle->data();
    window.reset();

    // The Kestra's panel from somewhere else, with the true digest; its firmware left out.
    const std::string elsewhere = vorn_sim->url("/software/panel/kestra16/1.1.0/other.zip");
    // A reference into kestra_data, so the changes below end up in the command. The array is cut
    // down to its first record, the panel, and only that record's URL changes.
    Json& records = kestra_data["versions"][0]["components"];
    records = Json::array({records[0]});
    records[0]["url"] = elsewhere;
    // The inner braces become a JSON object keyed by serial, because each entry is a pair that
    // begins with a string.
    const Json command = Json::array({"install", {{kKestra, kestra_data}, {kPellin, pellin_data}}});
    launcher::Elevator::store()->set(launcher::kMainStateKey, command);
    // Written by the instance that relaunched this one, which vouches for it with its secret.
    app::resume_seal().reset();
    // Must name the same key and value that were just stored, and must come before seal(), which
    // is expected to return something non-empty.
    app::resume_seal().wrote(launcher::kMainStateKey, command);
    ASSERT_FALSE(app::resume_seal().seal(launcher::Elevator::store()).empty());
    // Forgets the first window's requests, so the count of fetches further down covers the second
    // window alone.
    vorn_sim->clear_log();
    client = std::make_unique<vorn::VornClient>("Test/1", 2.0, 1, 1);
    auto o = fast();
    o.device_wait_seconds = 10; // the devices are announced after the answers may have come
    open(std::move(o));

    ASSERT_TRUE(guitest::wait_for([&] { return update_finished(); }, 30)) << console_text();
    EXPECT_TRUE(console_has(
        " Not installed: <b>Kestra 16 Control Panel 1.1.0</b> (not offered by the online service)"))
        << console_text();
    EXPECT_TRUE(console_has("<b>Pellin 16 Control Panel</b>: SUCCESS")) << console_text();
    EXPECT_FALSE(console_has("<b>Kestra 16 Control Panel</b>: SUCCESS"));
    // The component is refused before its file is requested, not after a download.
    EXPECT_EQ(vorn_sim->count("/software/panel/kestra16/1.1.0/other.zip"), 0);
    EXPECT_FALSE(control::Panel("kestra16").version_installed());
    ASSERT_TRUE(guitest::wait_for([&] { return vorn_sim->installs().size() == 1; }));
    EXPECT_EQ(vorn_sim->installs().front()["bundle_slug"], "pellin16");
    // The stored command is removed once it has been read, so a later start does not run it again.
    EXPECT_TRUE(launcher::Elevator::store()->get(launcher::kMainStateKey).is_null())
        << "the command is taken";
    // The dropped component is in the history under its device.
    const auto history = sw_bundle::InstallHistory::launcher().records();
    const auto dropped = std::find_if(history.begin(), history.end(),
                                      [](const auto& r) { return r.result == sw_bundle::kResultUntrusted; });
    // Stops the test before the iterator is used if no record has that result.
    ASSERT_NE(dropped, history.end());
    EXPECT_EQ(dropped->slug, "panel-kestra16");
    EXPECT_EQ(dropped->version_after, "1.1.0");
    EXPECT_EQ(dropped->device, kKestra);
    EXPECT_EQ(dropped->error, "Not offered by the online service");
    // The history lists the newest first, so the front record is the last attempt.
    EXPECT_EQ(history.front().slug, "panel-pellin16") << "installed after the drop";
    EXPECT_EQ(history.front().result, sw_bundle::kResultSuccess);
}

// Follows three attempts, one failed, one skipped and one successful, through each place that
// shows them: console, stored records, the settings console's page and the uploaded archive.
TEST_F(UpdateProcessTest, EveryAttemptIsInTheHistoryThatTheSettingsConsoleShowsAndTheSupportArchiveCarries) {
    store()->set("install_firmware_mode", 0);
    start_sim({device_config(kKestra), device_config(kPellin)});
    open_fast();
    auto* kestra = offered_row(kKestra);
    auto* pellin = offered_row(kPellin);
    ASSERT_TRUE(kestra && pellin);
    // The Kestra's panel arrives corrupt and fails, its firmware is skipped by its mode; then
    // the Pellin's panel installs.
    vorn_sim->corrupt_file(url_path(*kestra->get_selected_bundle_version()->components.front()));
    // Each run pairs the row to click with the console line that shows its result. The Kestra goes
    // first, so its records are the older ones.
    const std::pair<launcher::DeviceRow*, std::string> runs[] = {
        {kestra, "<b>Kestra 16 Control Panel</b>: FAILED"},
        {pellin, "<b>Pellin 16 Control Panel</b>: SUCCESS"}};
    for (const auto& run : runs) {
        // The console can be finished while the update thread still lives; the next run starts
        // only after that thread has ended.
        ASSERT_TRUE(guitest::wait_for([&] { return !window->update_thread_alive(); }));
        kit_answers().push_answer(true);
        QTest::mouseClick(run.first->update_button, Qt::LeftButton);
        // Waits for this run's own line as well as for the finished state, so the first run's
        // finished console cannot pass for the second's.
        ASSERT_TRUE(guitest::wait_for([&] { return console_has(run.second) && update_finished(); }, 20))
            << console_text();
        if (run.first == kestra) {
            // The cause in plain words under the failure, and the component left out by its mode.
            EXPECT_TRUE(console_has(update::cause_line(sw_bundle::InstallOutcome::failure(
                sw_bundle::InstallError::DigestMismatch, "Download file is CORRUPT!"))))
                << console_text();
            // The console line is rich text, hence the escaped quotes; the error in the stored
            // record below has plain ones.
            EXPECT_TRUE(console_has("<b>Kestra 16 Firmware</b>: Skipped: install mode is &quot;Never&quot;"))
                << console_text();
        }
    }

    using Seen = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string>;
    std::vector<Seen> seen;
    const auto records = sw_bundle::InstallHistory::launcher().records();
    for (const auto& r : records)
        seen.emplace_back(r.type, r.slug, r.version_before, r.version_after, r.device, r.result);
    // Newest first. The "after" version is the one offered, even when the attempt failed or was
    // skipped. The "before" version is empty for panels that were not installed, and 1.4.2 for the
    // firmware the device reported.
    EXPECT_EQ(seen,
              (std::vector<Seen>{{"panel", "panel-pellin16", "", "1.0.0", kPellin, "success"},
                                 {"panel", "panel-kestra16", "", "1.1.0", kKestra, "failed"},
                                 {"firmware", "firmware-kestra16", "1.4.2", "2.4.0", kKestra, "skipped"}}));
    // Checked before the records are indexed, since the comparison above lets the test go on when
    // it fails.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].error, "");
    EXPECT_EQ(records[1].error, "Download file is CORRUPT!");
    EXPECT_EQ(records[1].code, "digest_mismatch");
    EXPECT_EQ(records[0].code, "");
    EXPECT_EQ(records[2].error, "Install mode \"Never\"");

    // The "History" page: newest first, failures in the danger colour, filtered by device, each
    // named as its row names it (the user's name, else its type) with the serial beside it.
    row_of(kKestra)->name_edit->setText("Studio A");
    // Setting the text from code does not make the line edit emit this signal, so it is sent by
    // hand to have the name taken over.
    emit row_of(kKestra)->name_edit->editingFinished();
    row_of(kPellin)->name_edit->setText(""); // back to its serial: named by its type
    emit row_of(kPellin)->name_edit->editingFinished();
    launcher::AdminConsole::Options options;
    options.browser = browser.get();
    launcher::AdminConsole console(store(), window.get(), options);
    console.show();
    QTest::mouseClick(console.history_btn(), Qt::LeftButton);
    auto* page = console.history();
    using Page = launcher::HistoryPage;
    // Translates a record's index into a table row, since error lines take rows too. If the
    // Pellin's success is at row r, the failed panel is at r + 1 and its error, reached with below
    // = 1, at r + 2.
    auto cell = [&](std::size_t record, int column, int below = 0) {
        return page->table()->item(page->record_row(record) + below, column);
    };
    // Reads the slugs from the table's cells and takes only the number of records from the page,
    // so it checks what is displayed.
    auto shown_slugs = [&] {
        std::vector<std::string> out;
        for (std::size_t k = 0; k < page->shown().size(); ++k)
            out.push_back(cell(k, Page::Component)->text().toStdString());
        return out;
    };
    EXPECT_EQ(shown_slugs(),
              (std::vector<std::string>{"panel-pellin16", "panel-kestra16", "firmware-kestra16"}));
    const QColor danger("#e05a4f");
    EXPECT_EQ(cell(1, Page::Result)->text(), "Failed");
    EXPECT_EQ(cell(1, Page::Device)->foreground().color(), danger);
    EXPECT_NE(cell(0, Page::Result)->foreground().color(), danger);
    // The error on the line under its attempt, in the attempt's colour; none under a success.
    EXPECT_EQ(page->record_row(1), page->record_row(0) + 1);
    EXPECT_TRUE(cell(1, Page::Device, 1)->text().contains("CORRUPT"))
        << cell(1, Page::Device, 1)->text().toStdString();
    EXPECT_EQ(cell(1, Page::Device, 1)->foreground().color(), danger);
    // A skipped attempt also shows installed and offered version, with the arrow between them.
    EXPECT_EQ(cell(2, Page::Versions)->text(), QString::fromUtf8("1.4.2 \u2192 2.4.0"));
    EXPECT_TRUE(cell(2, Page::Device, 1)->text().endsWith("Install mode \"Never\""));
    const QString kestra_named = "Studio A (" + QString::fromStdString(kKestra) + ")";
    const QString pellin_named = "Kolvrane Pellin 16 (" + QString::fromStdString(kPellin) + ")";
    // The Kestra comes first in the filter although the newest record belongs to the Pellin. The
    // unfiltered entry stands at the top.
    EXPECT_EQ(items(page->device_filter()), (QStringList{"All devices", kestra_named, pellin_named}));
    EXPECT_EQ(cell(1, Page::Device)->text(), kestra_named);
    page->device_filter()->setCurrentText(kestra_named);
    EXPECT_EQ(shown_slugs(), (std::vector<std::string>{"panel-kestra16", "firmware-kestra16"}));
    page->device_filter()->setCurrentText(pellin_named);
    EXPECT_EQ(shown_slugs(), std::vector<std::string>{"panel-pellin16"});

    // Shown again, the page reads the history again and keeps its filter.
    auto later = records[0];
    // A copy of the Pellin's record with another slug: it keeps the device, so it passes the
    // filter that is still set.
    later.slug = "panel-pellin16-again";
    sw_bundle::InstallHistory::launcher().append(later);
    // Going to the options page and back is what shows the history page again. The new record must
    // then come first.
    QTest::mouseClick(console.options_btn(), Qt::LeftButton);
    QTest::mouseClick(console.history_btn(), Qt::LeftButton);
    EXPECT_EQ(shown_slugs(), (std::vector<std::string>{"panel-pellin16-again", "panel-pellin16"}));

    // "Send to Kolvrane Support": the archive that reaches the service holds the history.
    fs::create_directories(frame::locations().kolvrane_log_folder);
    auto* logs = console.show_logs();
    logs->send_btn()->click();
    // Read straight after the click, so the upload has to be complete when click() returns.
    const auto uploads = vorn_sim->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    // Copied by iterators with its full length, because an archive may contain zero bytes that
    // would end a C string.
    const auto& bytes = uploads[0]["archive"].get_binary();
    testsupport::TempDir got;
    testsupport::write_file(got / "logs.zip", std::string(bytes.begin(), bytes.end()));
    toolkit::extract_archive((got / "logs.zip").string(), (got / "out").string());
    const Json carried = Json::parse(testsupport::read_file(got / "out" / "install_history.json"));
    // Both sides are parsed, so the comparison is about content and not about spacing.
    EXPECT_EQ(carried, Json::parse(sw_bundle::InstallHistory::launcher().exported()));
    // The exported list runs oldest first, the reverse of records(): the skipped firmware is 0,
    // the failed panel 1, the Pellin's panel 2 and the appended copy 3.
    EXPECT_EQ(carried["records"][1]["slug"], "panel-kestra16");
    EXPECT_EQ(carried["records"][1]["result"], "failed");
    console.close();
}

// Checks the rules of selection and order on bundles built by hand. With fake components nothing
// is downloaded, so the calls go straight to the window's methods.
TEST_F(UpdateProcessTest, InstallModesDriverOrderKeysAndABundleWithNothingDueIsNotConfirmed) {
    use_fake("Panel");
    use_fake("DriverUsb");
    FakeComponent::log.clear();
    // The installed versions against which the cases below are judged: panel 1.1.0 and USB driver
    // 4.47.0.
    FakeComponent::installed = {{"panel-kestra16", "1.1.0"}, {"driver_usb-kestra16", "4.47.0"}};
    // Builds a bundle with one version, 1.2.0, from pairs of slug and version. URL and digest are
    // fillers that the fake's install does not read.
    auto make = [](std::vector<std::pair<std::string, std::string>> parts,
                   const std::string& slug = "kestra16") {
        Json records = Json::array();
        // Within this loop slug means the component's and hides the parameter; the bundle's slug
        // is used again after the loop.
        for (const auto& [slug, v] : parts)
            records.push_back(Json{{"name", slug},
                                   {"slug", slug},
                                   {"version", v},
                                   {"url", "https://127.0.0.1/x"},
                                   {"hash_sha512", "00"},
                                   {"changes", ""}});
        return sw_bundle::BundleOfVersions::from_data(
            Json{{"slug_str", slug},
                 {"name", "K"},
                 {"description", "K"},
                 {"versions", Json::array({Json{{"version", "1.2.0"}, {"components", records}}})},
                 {"changelist", ""}});
    };
    open_fast();
    auto& w = *window;

    // should_be_installed: (type's mode, offered, installed) -> due.
    struct Case {
        Json mode;
        std::string offered;
        bool due;
    };
    // The installed panel is 1.1.0. With no stored mode only a newer version is due, so 1.2.0 is
    // and 1.1.0 is not. Mode 0 refuses even 1.2.0, mode 2 accepts even the older 1.0.0, and mode 1
    // accepts 1.2.0. A text or an unknown number as the mode must not break the decision.
    const std::vector<Case> cases = {
        {nullptr, "1.2.0", true}, {nullptr, "1.1.0", false}, {nullptr, "1.0.0", false},
        {0, "1.2.0", false},      {2, "1.1.0", true},        {2, "1.0.0", true},
        {1, "1.2.0", true},       {"x", "1.1.0", false},     {7, "1.2.0", true},
    };
    // A null mode stands for no stored setting at all, so the key is removed instead of being set
    // to null.
    for (const auto& c : cases) {
        if (c.mode.is_null())
            store()->remove("install_panel_mode");
        else
            store()->set("install_panel_mode", c.mode);
        auto bundle = make({{"panel-kestra16", c.offered}});
        EXPECT_EQ(w.should_be_installed(*bundle.versions[0].components[0]), c.due)
            << c.mode.dump() << " " << c.offered;
    }
    store()->set("install_managerserver_mode", 0);
    auto server = sw_bundle::BundleOfComponents::create_component(Json{{"name", "S"},
                                                                       {"slug", "managerserver"},
                                                                       {"version", "0.1"},
                                                                       {"url", ""},
                                                                       {"hash_sha512", ""},
                                                                       {"changes", ""}});
    EXPECT_TRUE(w.should_be_installed(*server)) << "the server always is";
    // The order check below needs all three components to be due, so the modes tried above must
    // not remain.
    store()->remove("install_panel_mode");
    store()->remove("install_managerserver_mode");

    // Order: Windows panel, firmware (bundle order), driver; macOS the driver first. Same
    // version numbers of a driver and a panel do not hide one of them.
    use_fake("Firmware");
    // With nothing installed each fake reports version 0, which makes every 2.0.0 due.
    FakeComponent::installed.clear();
    const std::vector<std::pair<platform::Os, std::vector<std::string>>> orders = {
        {platform::Os::Windows, {"panel", "firmware", "driver_usb"}},
        {platform::Os::MacOS, {"driver_usb", "panel", "firmware"}},
    };
    // The bundle lists driver, panel, firmware on both passes, so the difference in the log comes
    // from the system given in the options and not from the input.
    for (const auto& [os, expected] : orders) {
        // The window goes before the client it uses is replaced.
        window.reset();
        client = std::make_unique<vorn::VornClient>("Test/1", 2.0, 1, 1); // a closed window shut the last one
        auto o = fast();
        o.os = os;
        open(std::move(o));
        FakeComponent::log.clear();
        auto bundle = make(
            {{"driver_usb-kestra16", "2.0.0"}, {"panel-kestra16", "2.0.0"}, {"firmware-kestra16", "2.0.0"}});
        // Called directly with no device. The pair says whether all went well and whether a
        // restart is needed; the latter is false because no type is listed in reboot_types.
        const auto [ok, reboot] = window->install_bundle(bundle, nullptr);
        EXPECT_TRUE(ok);
        EXPECT_FALSE(reboot);
        EXPECT_EQ(FakeComponent::log, expected) << static_cast<int>(os);
    }

    // Keys for rows without a device.
    launcher::MainDialog::Selection taken;
    const std::string a = launcher::MainDialog::no_device_key(taken);
    // The first key has to be in the selection before the second is asked for, since a new key is
    // chosen to differ from those already there.
    taken.push_back(update::SelectionEntry::without_device(a, make({})));
    const std::string b = launcher::MainDialog::no_device_key(taken);
    EXPECT_NE(a, b);
    for (const auto& key : {a, b}) {
        // Serials here have 13 characters, so a key of another length cannot be mistaken for a
        // device. The next check tests for the prefix 999.
        EXPECT_NE(key.size(), 13u) << key;
        EXPECT_EQ(key.rfind("999", 0), 0u) << key;
    }

    // With the panel's mode 0 nothing is due: no failure, and the service is told nothing, since
    // nothing was installed. A bundle installed after it is told: the first was never sent.
    store()->set("install_panel_mode", 0);
    FakeComponent::log.clear();
    // Another bundle slug than in the order check, so its report, if one came, could be told from
    // those.
    auto panel_only = make({{"panel-kestra16", "9.0.0"}}, "pellin16");
    EXPECT_TRUE(window->install_bundle(panel_only, nullptr).first);
    EXPECT_TRUE(FakeComponent::log.empty());
    EXPECT_TRUE(
        console_has(" <br>Nothing to install: every component is current or not chosen by its install "
                    "mode.<br>"))
        << console_text();
    store()->remove("install_panel_mode");
    auto due = make({{"panel-kestra16", "9.0.0"}}, "quilla4");
    EXPECT_TRUE(window->install_bundle(due, nullptr).first);
    // Returns the first report for a bundle, or a null value if there is none.
    auto reported = [&](const std::string& slug) {
        for (const auto& r : vorn_sim->installs())
            if (r["bundle_slug"] == slug)
                return r;
        return Json();
    };
    // Waiting for the later bundle's report takes the place of a fixed pause before checking that
    // the earlier one was not sent.
    ASSERT_TRUE(guitest::wait_for([&] { return !reported("quilla4").is_null(); }));
    EXPECT_EQ(reported("quilla4")["bundle_version"], "1.2.0");
    // Without a device the key is left out of the report altogether.
    EXPECT_FALSE(reported("quilla4").contains("device_sn"));
    EXPECT_TRUE(reported("pellin16").is_null()) << "a bundle that installed nothing was confirmed";

    // The how-to page: Windows with a USB driver below 4.86.0.
    for (const auto& [v, os, due] :
         std::vector<std::tuple<std::string, platform::Os, bool>>{{"4.47.0", platform::Os::Windows, true},
                                                                  {"4.86.0", platform::Os::Windows, false},
                                                                  {"4.47.0", platform::Os::MacOS, false}}) {
        auto bundle = make({{"panel-kestra16", "1.0"}, {"driver_usb-kestra16", v}});
        // The limit itself is not included: 4.47.0 is below it and due on Windows, 4.86.0 is not,
        // and on macOS even 4.47.0 is not.
        EXPECT_EQ(launcher::MainDialog::how_to_page_due(bundle.versions[0], os), due) << v;
    }
}

// The window puts its own install function into the flasher's services while it exists; once it is
// gone, the default answers again.
TEST_F(UpdateProcessTest, TheFlashToolInstallsThroughTheWindowWhileItExists) {
    start_sim({device_config(kPellin)});
    open_fast();
    auto* row = offered_row(kPellin);
    ASSERT_TRUE(row);
    flash::FlasherServices::BundleMap bundles;
    // A copy, because the row keeps its bundle while this map is moved into the other thread.
    bundles.emplace(kPellin, row->bundle->copy());
    auto install = flash::flasher_services().install_bundles;
    // The flash run calls it on a thread of its own and waits for the results.
    std::vector<bool> results;
    std::atomic<bool> done{false};
    // Captures the locals by reference, so the thread must be joined before they go out of scope.
    // The flag is set after the results are stored.
    std::thread run([&] {
        results = install(std::move(bundles), update::InstallPolicy{});
        done = true;
    });
    // Waiting this way keeps the window's event loop running while the other thread installs.
    // Joining first would block the window's own thread.
    ASSERT_TRUE(guitest::wait_for([&] { return done.load(); }, 20));
    run.join();
    // One result for each bundle handed in, here a single success.
    EXPECT_EQ(results, std::vector<bool>{true});
    EXPECT_TRUE(guitest::wait_for([&] { return console_has("<b>Pellin 16 Control Panel</b>: SUCCESS"); }))
        << console_text();

    window.reset();
    EXPECT_EQ(flash::flasher_services().install_bundles({}, {}), std::vector<bool>{false})
        << "the stand-alone default";
}

// The options name Windows, so the test takes the same path on any host, and the fake driver keeps
// the system untouched.
TEST_F(UpdateProcessTest, OnWindowsAnOldUsbDriverThatNeedsARebootOpensTheHowToPageAndAdvisesARestart) {
    use_fake("DriverUsb");
    FakeComponent::installed.clear();
    // Makes the fake's install set needs_reboot for this type, which leads to the advice at the
    // end.
    FakeComponent::reboot_types = {"driver_usb"};
    QStringList opened;
    // The opener writes to a local list, so the previous one must be back before the list goes.
    // Returning true reports the page as opened.
    auto previous = launcher::kit::set_url_opener([&](const QString& url) {
        opened << url;
        return true;
    });
    client = std::make_unique<vorn::VornClient>("Test/1", 2.0, 1, 1);
    auto o = fast();
    o.os = platform::Os::Windows;
    open(std::move(o));
    // No simulator runs here: the device is handed to the window directly, and the update starts
    // only once it has a row.
    window->device_found(std::make_shared<dev::RemoteDevice>(service_of(kKestra, "192.0.2.9", "u")));
    ASSERT_TRUE(guitest::wait_for([&] { return row_of(kKestra) != nullptr; }));

    // 4.47.0 is below the how-to limit, and with nothing installed it is also due.
    Json records = Json::array({Json{{"name", "Kestra 16 USB Driver"},
                                     {"slug", "driver_usb-kestra16"},
                                     {"version", "4.47.0"},
                                     {"url", "https://127.0.0.1/x"},
                                     {"hash_sha512", "00"},
                                     {"changes", ""}}});
    launcher::MainDialog::Selection selection;
    selection.push_back(update::SelectionEntry::for_device(
        kKestra, sw_bundle::BundleOfVersions::from_data(
                     Json{{"slug_str", "kestra16"},
                          {"name", "K"},
                          {"description", "K"},
                          {"versions", Json::array({Json{{"version", "1.1.0"}, {"components", records}}})},
                          {"changelist", ""}})));
    // Called directly instead of through a click, so page, console line and advice can be checked
    // as soon as it returns.
    window->update_process(selection);
    // Both resets stand before the assertions: a failing ASSERT leaves the test at once, and the
    // shared set and the opener would stay changed for later tests.
    FakeComponent::reboot_types.clear();
    launcher::kit::set_url_opener(previous);

    // Exactly one page: a second opening for the same update would fail here.
    ASSERT_EQ(opened.size(), 1);
    EXPECT_TRUE(opened.front().endsWith("/howto.html")) << opened.front().toStdString();
    auto* advice = visible_dialog<launcher::kit::WarningDialog>();
    ASSERT_TRUE(advice);
    EXPECT_EQ(advice->text(), "<big><b>REBOOT YOUR SYSTEM!</b></big><br><br>Otherwise Kolvrane Bridge or "
                              "Drivers may not work!<br>");
    EXPECT_TRUE(console_has("<b>Kestra 16 USB Driver</b>: SUCCESS"));
}
