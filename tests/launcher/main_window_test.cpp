// The main window against the simulators: devices appear and vanish in their order, the
// offered versions, the server row's states, control panels started from a row, autorun,
// offline answers, failed queries, and the window's own rules for devices and flags.
#include "app/relaunch.h"
#include "dev/device_catalog.h"
#include "launcher/kit/cannot_see.h"
#include "launcher/kit/console_dialog.h"
#include "launcher/kit/login_dialog.h"
#include "launcher/kit/message_dialogs.h"
#include "launcher/resume_commands.h"
#include "main_window_support.h"
#include "support/fake_processes.h"
#include "sw_bundle/install_history.h"

#include <functional>

#include <QTest>

using namespace mainwintest;

namespace {
const std::string kKestra = "2100000000015"; // a Kestra 16: the demo catalogue offers its bundle
const std::string kPellin = "4100000000017";
} // namespace

TEST_F(MainWindowTest, DevicesOfTheServerAppearHigherSerialFirstGetTheirVersionsAndVanish) {
    start_sim({device_config(kKestra), device_config(kPellin)});
    open();
    ASSERT_TRUE(guitest::wait_for([&] { return row_serials().size() == 2; }));
    EXPECT_EQ(row_serials(), (std::vector<std::string>{kPellin, kKestra}));
    // The "not seeing your device" entry stays last.
    EXPECT_EQ(window->devices_tab->items().back(), window->cannot_see_widget);

    auto* kestra = row_of(kKestra);
    ASSERT_TRUE(guitest::wait_for([&] { return kestra->updates_combo->count() == 2; }));
    EXPECT_EQ(items(kestra->updates_combo), (QStringList{"1.1.0  (new)", "1.0.0  (new)"}));
    EXPECT_EQ(kestra->updates_combo->currentIndex(), 0);
    // The row says where the device stands.
    EXPECT_TRUE(guitest::wait_for([&] { return kestra->state_lbl->text() == "Firmware 2.5.0 available"; }))
        << kestra->state_lbl->text().toStdString();
    // Nothing installed: the first install stands behind the launch button.
    EXPECT_TRUE(kestra->launch_btn->isEnabled());
    EXPECT_TRUE(kestra->device_info_text().startsWith(QString::fromStdString(kKestra) + "\n"));
    EXPECT_TRUE(kestra->device_info_text().endsWith("( NOT A BUNDLE )"));

    // Tab goes through the rows as they are shown, each in reading order, whatever order they
    // were made in.
    std::vector<QWidget*> expected{window->devices_btn, window->effects_btn, window->system_btn};
    for (auto* row : window->device_rows())
        for (QWidget* w : row->tab_chain())
            expected.push_back(w);
    expected.push_back(window->cannot_see_widget->button());
    expected.push_back(window->update_btn);
    ASSERT_TRUE(guitest::wait_for([&] {
        std::vector<QWidget*> seen{expected.front()};
        for (QWidget* w = expected.front()->nextInFocusChain();
             w != expected.front() && seen.size() < expected.size(); w = w->nextInFocusChain())
            if (std::find(expected.begin(), expected.end(), w) != expected.end())
                seen.push_back(w);
        return seen == expected;
    }));
    EXPECT_EQ(row_of(kPellin)->tab_chain().front(), row_of(kPellin)->name_edit);

    sim->device(kKestra).stop();
    ASSERT_TRUE(guitest::wait_for([&] { return row_serials().size() == 1; }));
    EXPECT_EQ(row_serials(), std::vector<std::string>{kPellin});
}

TEST_F(MainWindowTest, SoftwareRowsComeAfterTheFirstPaintOrWhenFirstNeeded) {
    auto count = [&] { return window->effects_tab->rows().size() + window->system_tab->rows().size(); };
    const std::size_t all = dev::effects().size() + 3;
    // Out of sight: built a moment after the window first painted.
    open();
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(window->server_row, nullptr);
    ASSERT_TRUE(guitest::wait_for([&] { return count() == all; }));
    EXPECT_EQ(window->effects_rows.size(), dev::effects().size());
    EXPECT_NE(window->drivers_usb_row, nullptr);

    // Needed first: a software query, or their tab showing; built once either way.
    for (const auto& need : std::vector<std::function<void()>>{[&] { window->get_updates(); },
                                                               [&] { window->set_tab("system"); }}) {
        window.reset();
        open();
        need();
        EXPECT_EQ(count(), all);
        window->build_software_rows(); // as the first paint will
        EXPECT_EQ(count(), all);
    }
}

TEST_F(MainWindowTest, LocalDevicesComeFirstAndOnlyTheSameServiceInstanceRemovesARow) {
    open();
    auto found = [&](const net::ServiceInfo& info) {
        window->device_found(std::make_shared<dev::RemoteDevice>(info));
    };
    auto lost = [&](const net::ServiceInfo& info) {
        window->device_lost(std::make_shared<dev::RemoteDevice>(info));
    };
    auto settle = [&] { return guitest::wait_for([] { return toolkit::ui_thread().pending() == 0; }); };

    found(service_of(kPellin, "192.0.2.7", "remote-a"));
    found(service_of(kKestra, "127.0.0.1", "local-a"));
    ASSERT_TRUE(guitest::wait_for([&] { return row_serials().size() == 2; }));
    EXPECT_EQ(row_serials(), (std::vector<std::string>{kKestra, kPellin})) << "local first, though lower";

    // Found again (a reconnect): one row, with the newer object.
    found(service_of(kKestra, "127.0.0.1", "local-b"));
    ASSERT_TRUE(
        guitest::wait_for([&] { return row_of(kKestra)->device()->service_info().uuid == "local-b"; }));
    EXPECT_EQ(row_serials().size(), 2u);

    lost(service_of(kKestra, "127.0.0.1", "local-a")); // the older instance
    lost(service_of("3200000000019", "127.0.0.1", "never-accepted"));
    settle();
    EXPECT_EQ(row_serials().size(), 2u);
    lost(service_of(kKestra, "127.0.0.1", "local-b"));
    ASSERT_TRUE(guitest::wait_for([&] { return row_serials().size() == 1; }));

    settingskit::settings().set("LOCALONLY", true);
    found(service_of("4200000000023", "192.0.2.8", "remote-b"));
    settle();
    EXPECT_EQ(row_serials(), std::vector<std::string>{kPellin});
}

TEST_F(MainWindowTest, ServerRowShowsNotInstalledStoppedAndRunning) {
    client = std::make_unique<vorn::VornClient>("Test/1", 2.0, 1, 1);
    auto o = options();
    o.monitor.timeout_interval = 1e6; // never declared lost here: no start attempts
    open(std::move(o));
    ASSERT_TRUE(guitest::wait_for([&] { return window->server_row != nullptr; })); // after the first paint
    auto* row = window->server_row;
    row->refresh();
    EXPECT_EQ(row->status_lbl->text(), "Not Installed");
    EXPECT_FALSE(row->restart_btn->isEnabled());

    control::Server server;
    fs::create_directories(server.version_folder(toolkit::version("1.6.50")));
    row->refresh();
    EXPECT_EQ(row->status_lbl->text(), "1.6.50 Stopped");

    start_sim({}, true); // the admin service announces server version 1.0.80
    ASSERT_TRUE(guitest::wait_for([&] { return row->status_lbl->text() == "1.0.80 Running"; }));
    EXPECT_TRUE(row->restart_btn->isEnabled());
    // The admin service's answer comes from the monitor's thread.
    EXPECT_TRUE(guitest::wait_for([&] { return row->remote_check->isEnabled(); }));
    EXPECT_TRUE(row->remote_check->isChecked()) << "the server answers 1: remote connections are on";
}

TEST_F(MainWindowTest, AControlPanelStartsOnceFromItsRowAndByAutorun) {
    const fs::path record = scratch / "panel_args.txt";
    install_recording_panel(kKestra, "1.1.0", record);
    install_recording_panel(kPellin, "1.0.0", record);
    // The Pellin's stored record asks for autorun.
    store()->set(kPellin, Json{{"name", "Studio A"}, {"autorun", true}});
    start_sim({device_config(kKestra), device_config(kPellin)});
    open();
    ASSERT_TRUE(guitest::wait_for([&] { return row_serials().size() == 2; }));
    ASSERT_TRUE(
        guitest::wait_for([&] { return testsupport::read_file(record).find(kPellin) != std::string::npos; }));
    EXPECT_EQ(row_of(kPellin)->name_edit->text(), "Studio A");

    auto* row = row_of(kKestra);
    // A row refreshed in the background leaves the keyboard focus where the user types (the
    // window's focus: it holds whether or not the window is active).
    auto* name = row_of(kPellin)->name_edit;
    name->setFocus();
    ASSERT_EQ(window->focusWidget(), name);
    row->refresh();
    EXPECT_EQ(window->focusWidget(), name);
    ASSERT_TRUE(row->launch_btn->isEnabled());
    QTest::mouseClick(row->launch_btn, Qt::LeftButton);
    QTest::mouseClick(row->launch_btn, Qt::LeftButton);
    EXPECT_FALSE(row->launch_btn->isEnabled());
    ASSERT_TRUE(
        guitest::wait_for([&] { return testsupport::read_file(record).find(kKestra) != std::string::npos; }));
    const std::string text = testsupport::read_file(record);
    EXPECT_NE(text.find("--use-device " + kKestra), std::string::npos) << text;
    EXPECT_EQ(text.find(kKestra), text.rfind(kKestra)) << "one start for two clicks: " << text;
}

TEST_F(MainWindowTest, DeviceRecordsTakeDefaultsForAnyStoredShape) {
    open();
    const std::vector<std::pair<Json, Json>> cases = {
        {nullptr, nullptr}, // none is written for a device only shown
        {"text", {{"name", kKestra}, {"autorun", false}}},
        {{{"name", 5}, {"autorun", "yes"}}, {{"name", kKestra}, {"autorun", false}}},
        {{{"name", "Desk"}, {"autorun", false}, {"extra", 1}},
         {{"name", "Desk"}, {"autorun", false}, {"extra", 1}}},
    };
    for (const auto& [stored, expected] : cases) {
        store()->set(kKestra, stored);
        launcher::DeviceRow row(std::make_shared<dev::RemoteDevice>(service_of(kKestra, "192.0.2.9", "u")),
                                store(), nullptr, nullptr, window.get());
        EXPECT_EQ(store()->get(kKestra), expected) << stored.dump();
    }
    // A cleared name goes back to the serial number.
    launcher::DeviceRow row(std::make_shared<dev::RemoteDevice>(service_of(kKestra, "192.0.2.9", "u")),
                            store(), nullptr, nullptr, window.get());
    row.name_edit->clear();
    emit row.name_edit->editingFinished();
    EXPECT_EQ(store()->get(kKestra)["name"], kKestra);
}

TEST_F(MainWindowTest, OfflineModeAnswersFromThePreparedFileAndAFailedQueryIsShown) {
    start_sim({device_config(kKestra)});
    open();
    ASSERT_TRUE(
        guitest::wait_for([&] { return row_of(kKestra) && row_of(kKestra)->updates_combo->count() == 2; }));
    auto* row = row_of(kKestra);
    row->updates_combo->setCurrentIndex(1); // 1.0.0
    ASSERT_TRUE(row->prepare_offline());
    window.reset();

    settingskit::settings().set("NONETWORK", true);
    vorn_sim->clear_log();
    open();
    ASSERT_TRUE(guitest::wait_for([&] {
        return row_of(kKestra) && items(row_of(kKestra)->updates_combo) == QStringList{"1.0.0  (new)"};
    }));
    for (const auto& r : vorn_sim->requests("/software/updates/"))
        EXPECT_NE(r.field("device_sn"), kKestra) << "the device's query went online";

    window.reset();
    settingskit::settings().set("NONETWORK", false);
    vorn_sim->inject(vornsim::Fault::respond(500, "{}", "/software/updates/", -1));
    open();
    ASSERT_TRUE(guitest::wait_for([&] { return row_of(kKestra) != nullptr; }));
    const auto unable = QStringList{"Unable to show bundles"};
    ASSERT_TRUE(guitest::wait_for([&] { return items(row_of(kKestra)->updates_combo) == unable; }));
    ASSERT_TRUE(guitest::wait_for([&] {
        return !window->effects_rows.empty() && items(window->effects_rows.front()->updates_combo) == unable;
    }));
    EXPECT_TRUE(guitest::wait_for([&] { return !window->update_btn->spinning(); }));
    // The drop-down's tip says why, in plain words, and one line above the tabs says it for all
    // with a Retry that asks again.
    EXPECT_TRUE(row_of(kKestra)->updates_combo->toolTip().startsWith(
        "The online service could not list the software. F5 asks again."))
        << row_of(kKestra)->updates_combo->toolTip().toStdString();
    EXPECT_TRUE(window->online_notice->isVisible());
    EXPECT_EQ(window->online_notice->text_label()->text(),
              "The online service could not list the software. F5 asks again.");
    EXPECT_EQ(window->online_notice->button()->text(), "Retry");
    vorn_sim->clear_faults();
    window->online_notice->button()->click();
    EXPECT_TRUE(guitest::wait_for([&] { return !window->online_notice->isVisible(); }));
    EXPECT_TRUE(guitest::wait_for([&] { return items(row_of(kKestra)->updates_combo) != unable; }));
}

TEST_F(MainWindowTest, AManagerServerOutOfReachIsSaidAboveTheTabsUntilItRuns) {
    struct Case {
        platform::Os os;
        bool start_button;
    };
    // A server in place: no automatic server installation comes up on Windows.
    fs::create_directories(control::Server().version_folder(toolkit::version("1.6.50")));
    for (const Case c : {Case{platform::Os::Linux, false}, Case{platform::Os::Windows, true}}) {
        client = std::make_unique<vorn::VornClient>("Test/1", 2.0, 1, 1);
        auto o = options();
        o.os = c.os;
        o.server_notice_ms = 50;
        o.monitor.timeout_interval = 1e6; // never declared lost: no start attempts
        open(std::move(o));
        // No server here: after the moment a start takes, the window says so.
        ASSERT_TRUE(guitest::wait_for([&] { return window->server_notice->isVisible(); }));
        EXPECT_TRUE(window->server_notice->text_label()->text().startsWith(
            "The device manager service is not running."));
        EXPECT_EQ(window->server_notice->button()->isVisible(), c.start_button);
        // The server comes: the line goes.
        start_sim({device_config(kKestra)}, true);
        EXPECT_TRUE(guitest::wait_for([&] { return !window->server_notice->isVisible(); }, 10));
        window.reset();
        stop_sim();
        // The next window must not hear this server any more.
        guitest::wait_for([&] { return browser->found_services().empty(); }, 5);
    }
}

TEST_F(MainWindowTest, FlagsBarTogglesAndControlPanelFlagsAreStored) {
    // A server in place: its automatic installation would bring up the update console, which
    // takes the activation the shortcuts need.
    fs::create_directories(control::Server().version_folder(toolkit::version("1.6.50")));
    open();
    // Shortcuts reach the active window only, and the login dialog (nobody is logged in here)
    // may come up and hold the input at any moment: it is put away, and each press goes to a
    // window made active first.
    auto toggle_to = [&](bool shown) {
        return guitest::wait_for([&] {
            for (auto* login : window->findChildren<launcher::kit::LoginDialog*>())
                if (login->isVisible())
                    login->hide();
            if (window->flags_bar->isVisible() != shown) {
                QApplication::setActiveWindow(window.get());
                if (window->isActiveWindow())
                    QTest::keyClick(window.get(), Qt::Key_F9, Qt::ControlModifier | Qt::AltModifier);
            }
            return window->flags_bar->isVisible() == shown;
        });
    };
    EXPECT_FALSE(window->flags_bar->isVisible());
    EXPECT_TRUE(toggle_to(true));
    EXPECT_TRUE(toggle_to(false));

    window->cp_flags_dlg()->check("--nocv")->setChecked(true);
    window->cp_flags_dlg()->free_text()->setText("--extra");
    store()->set("drag", true);
    window->apply_cp_flags();
    EXPECT_EQ(store()->get("cp_flags"), "--nocv --extra");
    EXPECT_EQ(window->get_cp_flags(), (std::vector<std::string>{"--nocv", "--extra", "--panel-drag-top"}));

    // Launcher flags that redirect the online service are never stored (no instance takes them
    // from the shared store); the relaunch gets them on its command line.
    app::RelaunchCalls saved = app::relaunch_calls();
    testsupport::FakeProcesses processes;
    app::relaunch_calls().executable = [] { return std::string("/opt/kolvrane/kolvrane-launcher"); };
    app::relaunch_calls().release_mark = [] {};
    app::relaunch_calls().starter = &processes;
    window->launcher_flags_dlg()->free_text()->setText(
        "--localonly --vorn-um-server https://127.0.0.1:9 --nocv");
    window->apply_launcher_flags();
    app::relaunch_calls() = saved;
    EXPECT_EQ(store()->get("launcher_flags"), "--localonly");
    ASSERT_EQ(processes.replacements.size(), 1u);
    EXPECT_EQ(processes.replacements[0].arguments,
              (std::vector<std::string>{"--vorn-um-server", "https://127.0.0.1:9", "--nocv"}));
}

TEST_F(MainWindowTest, SleepSuspendsTheServerMonitorUntilTheWakeUpDelayPassed) {
    client = std::make_unique<vorn::VornClient>("Test/1", 2.0, 1, 1);
    auto o = options();
    o.wakeup_delay_ms = 300;
    open(std::move(o));
    window->on_system_sleep();
    EXPECT_TRUE(window->server_ctl->suspended());
    window->on_system_wakeup();
    EXPECT_TRUE(window->server_ctl->suspended());
    EXPECT_TRUE(guitest::wait_for([&] { return !window->server_ctl->suspended(); }));
}

TEST_F(MainWindowTest, OnWindowsEveryFilterIsAskedTwiceAndTheButtonStopsAfterTheLastAnswer) {
    client = std::make_unique<vorn::VornClient>("Test/1", 2.0, 1, 1);
    auto o = options();
    o.os = platform::Os::Windows;
    open(std::move(o));
    vorn_sim->clear_log();
    window->get_updates();
    EXPECT_EQ(window->_pending_requests, 2);
    ASSERT_TRUE(guitest::wait_for([&] { return vorn_sim->count("/software/updates/") >= 2; }));
    ASSERT_TRUE(guitest::wait_for([&] { return !window->update_btn->spinning(); }));
    EXPECT_EQ(window->_pending_requests, 0);
    std::vector<std::string> kinds;
    for (const auto& r : vorn_sim->requests("/software/updates/"))
        kinds.push_back(r.field("os_type"));
    ASSERT_EQ(kinds.size() % 2, 0u);
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "win"), kinds.end());
    EXPECT_TRUE(std::find(kinds.begin(), kinds.end(), "win64") != kinds.end() ||
                std::find(kinds.begin(), kinds.end(), "win32") != kinds.end());
}

TEST_F(MainWindowTest, AStoredChangeListIsShownAsPlainText) {
    // The resume command lives in a store every local user can write: its markup is not rendered.
    // Shown at the next plain start (an elevated one acts only on sealed commands).
    launcher::Elevator::calls().has_admin = [] { return false; };
    launcher::Elevator::store()->set(
        launcher::kMainStateKey,
        Json::array({"changes", "<a href=\"https://127.0.0.1:9/\">see</a> & more\nnext"}));
    open();
    launcher::kit::MessageDialog* shown = nullptr;
    ASSERT_TRUE(guitest::wait_for([&] {
        for (auto* dialog : window->findChildren<launcher::kit::MessageDialog*>())
            if (dialog->text().contains("see"))
                shown = dialog;
        return shown != nullptr;
    }));
    EXPECT_EQ(shown->text(),
              "&lt;a href=&quot;https://127.0.0.1:9/&quot;&gt;see&lt;/a&gt; &amp; more<br>next");
}

// Announcements come from anywhere on the network: a device only shown leaves no record in the
// shared store, and one serial announced again and again makes one query per interval.
TEST_F(MainWindowTest, AnnouncedDevicesLeaveNoRecordAndAreQueriedOncePerInterval) {
    client = std::make_unique<vorn::VornClient>("Test/1", 2.0, 1, 1);
    auto o = options();
    o.device_query_interval_ms = 400;
    store()->remove(kKestra); // the store outlives the tests
    open(std::move(o));
    auto settle = [&] { return guitest::wait_for([] { return toolkit::ui_thread().pending() == 0; }); };
    ASSERT_TRUE(settle());
    ASSERT_TRUE(guitest::wait_for([&] { return window->_pending_requests == 0; }));
    const int before = vorn_sim->count("/software/updates/");

    for (int k = 0; k < 20; ++k) {
        const auto info = service_of(kKestra, "127.0.0.1", "flood-" + std::to_string(k));
        window->device_found(std::make_shared<dev::RemoteDevice>(info));
        if (k < 19)
            window->device_lost(std::make_shared<dev::RemoteDevice>(info));
        ASSERT_TRUE(settle());
    }
    ASSERT_NE(row_of(kKestra), nullptr);
    EXPECT_FALSE(store()->contains(kKestra)) << "shown only: no record";
    // One at once, one more when the interval is up.
    ASSERT_TRUE(guitest::wait_for([&] { return vorn_sim->count("/software/updates/") >= before + 2; }));
    ASSERT_TRUE(guitest::wait_for([&] { return window->_pending_requests == 0; }));
    EXPECT_EQ(vorn_sim->count("/software/updates/"), before + 2);

    // What the user changes is kept.
    row_of(kKestra)->autorun_cb->setChecked(true);
    EXPECT_EQ(store()->get(kKestra), (Json{{"name", kKestra}, {"autorun", true}}));
    // Records holding only the defaults (left by earlier versions) are dropped at start.
    store()->set("2100000000023", Json{{"name", "2100000000023"}, {"autorun", false}});
    store()->set("2100000000031", Json{{"name", "My Kestra"}, {"autorun", false}});
    EXPECT_EQ(launcher::DeviceRow::drop_default_records(*store()), 1u);
    EXPECT_FALSE(store()->contains("2100000000023"));
    EXPECT_TRUE(store()->contains("2100000000031"));
    EXPECT_TRUE(store()->contains(kKestra));
    store()->remove(kKestra);
    store()->remove("2100000000031");
}

// A system without a service of the manager server (this one) is not greeted by a failed
// installation of it at every bundle check.
TEST_F(MainWindowTest, NoServerInstallationIsTriedWhereTheSystemHasNoServiceForIt) {
    frame::get_storage(sw_bundle::InstallHistory::launcher().path())->remove("records");
    open();
    for (int check = 0; check < 2; ++check) {
        window->get_updates();
        ASSERT_TRUE(guitest::wait_for([&] { return window->_pending_requests == 0; }));
        ASSERT_TRUE(guitest::wait_for([] { return toolkit::ui_thread().pending() == 0; }));
        ASSERT_TRUE(window->server_row && window->server_row->bundle) << "the demo catalogue offers a server";
        EXPECT_FALSE(window->update_thread_alive());
        EXPECT_FALSE(window->update_console->isVisible());
    }
    EXPECT_TRUE(sw_bundle::InstallHistory::launcher().records().empty());
}
