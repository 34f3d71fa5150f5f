// The Launcher's own update and the add-drivers procedure, on the real main window against the
// simulators: the offer of a new Launcher (skipped, closed, downloaded), and what the
// add-drivers procedure installs for each system and connection, in which order, and when it
// gives up waiting.
#include "main_window_support.h"

#include "control/component_registry.h"
#include "control/launcher.h"
#include "control/system_seams.h"
#include "launcher/kit/console_dialog.h"
#include "launcher/kit/message_dialogs.h"
#include "launcher/kit/seams.h"
#include "support/fake_command_runner.h"
#include "support/fake_processes.h"
#include "support/fake_registry.h"
#include "sw_bundle/install_history.h"

#include <QTest>

#include <atomic>
#include <fstream>
#include <optional>

using namespace mainwintest;

namespace {

const std::string kKestraMadeUp = "2100000000000"; // the query for the device type "kestra16"

/// The demo catalogue with the Launcher offered at `version`.
Json catalog_offering_launcher(const std::string& version) {
    std::ifstream in(KOLVRANE_SOURCE_DIR "/tools/vornsim/demo/catalog.json");
    Json catalog = Json::parse(in);
    // Only the first listed version is edited. The bundle and its component get the same number,
    // so the two cannot disagree about what is offered, and the change text repeats the number so
    // that a dialog shows which offer it came from.
    Json& launcher = catalog["bundles"]["kolvranelauncher"]["versions"][0];
    launcher["version"] = version;
    launcher["components"][0]["version"] = version;
    launcher["components"][0]["changes"] = "Quicker start " + version;
    return catalog;
}

/// A manager server whose service starts are only counted.
struct RecordingServer : control::Server {
    // Atomic, so that a start made from another thread is counted without a race.
    std::atomic<int> starts{0};
    void start(const std::vector<std::string>& = {}, bool = false) override { ++starts; }
};

} // namespace

class SelfUpdateTest : public MainWindowTest {
protected:
    // Queued answers are shared by the whole process and would be taken by the next test's
    // questions. The seams go last, so that whatever the base class shuts down still meets the
    // fakes and not the real system.
    void TearDown() override {
        launcher::kit::Answers::instance().clear();
        MainWindowTest::TearDown();
        seams.reset();
    }

    // Replaces the simulator's whole catalogue; the window learns of it only at its next
    // get_updates().
    void offer_launcher(const std::string& version) {
        vorn_sim->set_catalog(catalog_offering_launcher(version), KOLVRANE_SOURCE_DIR "/tools/vornsim/demo");
    }

    // The flag is shared with the self-update's worker, so it is read under the window's own lock.
    bool self_update_running() {
        std::lock_guard lock(window->_launcher_update_lock);
        return window->_launcher_update_already_running;
    }
    // Empty when no version has been skipped. The text is copied while the lock is held, so the
    // caller keeps nothing that the worker could change.
    std::optional<std::string> skipped() {
        std::lock_guard lock(window->_launcher_update_lock);
        if (!window->_launcher_skip_version)
            return std::nullopt;
        return window->_launcher_skip_version->str();
    }

    // Searches all descendants of the window and passes over hidden ones, so a dialog that was
    // closed but not yet deleted is not found. An empty name matches any widget of the type. The
    // result belongs to the window and may be gone once its dialog closes, which is why offer()
    // searches afresh at each call.
    template <class T> T* visible_child(const QString& name = {}) {
        for (T* w : window->findChildren<T*>())
            if (w->isVisible() && (name.isEmpty() || w->objectName() == name))
                return w;
        return nullptr;
    }
    launcher::kit::GenericTextDialog* offer() {
        return visible_child<launcher::kit::GenericTextDialog>("new_launcher_dialog");
    }

    /// A bundle check that has been answered and whose self-update has finished.
    void check_bundles() {
        // The order of the two waits matters: the self-update flag is still false before the
        // answer arrives, so waiting for it alone could succeed too early. The ASSERTs leave only
        // this helper, and the calling test runs on.
        window->get_updates();
        ASSERT_TRUE(guitest::wait_for([&] { return !window->update_btn->spinning(); }));
        ASSERT_TRUE(guitest::wait_for([&] { return !self_update_running(); })) << "a self-update still waits";
    }

    // ---- add-drivers

    /// Components run as on `os`, with fakes for everything they ask of the system.
    void use_os(platform::Os os) {
        // A test may come here more than once, so the previous override ends before the next
        // begins.
        seams.reset();
        control::SystemSeams s = control::native_seams();
        // Starts from the native seams and replaces those set below. They hold plain pointers to
        // the fixture's fakes, and the one process fake serves both as the process list and as the
        // starter.
        s.os = os;
        s.runner = &runner;
        s.processes = &processes;
        s.starter = &processes;
        s.registry = &registry;
        // Every variable reads as unset, so the environment of the machine running the tests
        // cannot influence a component.
        s.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
        seams.emplace(std::move(s));
    }

    launcher::MainDialog& open_for(platform::Os os) {
        // Comes before open(), so that the components made along with the window already see the
        // chosen system and the fakes.
        use_os(os);
        client = std::make_unique<vorn::VornClient>("Test/1", 2.0, 1, 1);
        auto o = options();
        o.os = os;
        o.system_version = [] { return std::string("10.14.6"); };
        o.monitor.timeout_interval = 1e6; // the monitor itself never starts the server here
        o.monitor.component = server;
        // A stop is only counted, so no real service on the machine is touched.
        o.monitor.stop_service = [this] { ++server_stops; };
        open(std::move(o));
        // The helpers belong to the window, so they can be set only after open(). Packages get ten
        // seconds, the server needs no settling time, and the internet is reported as present; a
        // test overrides these afterwards.
        window->update_helpers.packages_timeout = 10.0;
        window->update_helpers.server_settle = 0.0;
        window->update_helpers.has_internet = [] { return true; };
        return *window;
    }

    // A component counts as installed when the folder of that version exists, and an empty folder
    // is enough. Removing versions_folder therefore uninstalls it again.
    static void make_installed(const std::shared_ptr<sw_bundle::SwControl>& component, const std::string& v) {
        fs::create_directories(component->version_folder(toolkit::version(v)));
    }

    // Keeps the console's order and skips items that are not labels, so a test can compare whole
    // runs line by line.
    std::vector<std::string> console_lines() const {
        std::vector<std::string> out;
        for (QWidget* w : window->update_console->console()->items())
            if (auto* label = qobject_cast<QLabel*>(w))
                out.push_back(label->text().toStdString());
        return out;
    }
    // The line must match in full; part of a longer line does not count.
    bool console_has(const std::string& line) const {
        const auto lines = console_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    testsupport::FakeCommandRunner runner;
    testsupport::FakeProcesses processes;
    testsupport::FakeRegistry registry;
    // Declared after the fakes it points to, so it is destroyed before them.
    std::optional<control::ScopedSeams> seams;
    // Shared with the window's monitor, which takes it as its server component, so the starts
    // counted here are those the window makes.
    std::shared_ptr<RecordingServer> server = std::make_shared<RecordingServer>();
    std::atomic<int> server_stops{0};
};

TEST_F(SelfUpdateTest, ANewLauncherIsOfferedOnceSkippedOrClosedAndAHigherOneIsOfferedAgain) {
    offer_launcher("1.5.0");
    open();
    // Called directly and not through check_bundles(), which waits for the self-update to end:
    // that cannot happen while the question is open.
    window->get_updates();
    ASSERT_TRUE(guitest::wait_for([&] { return offer() != nullptr; }));
    EXPECT_TRUE(
        offer()->text_edit()->toPlainText().contains("New Kolvrane Launcher version 1.5.0 is available"));
    EXPECT_TRUE(offer()->text_edit()->toPlainText().contains("Quicker start 1.5.0"));
    EXPECT_EQ(offer()->button("ok_btn")->text(), "Download");
    // The cancel button means Skip. The worker stays blocked on the question, so the flag falling
    // shows that the answer reached it, and only then is the skipped version read.
    QTest::mouseClick(offer()->button("cancel_btn"), Qt::LeftButton);
    ASSERT_TRUE(guitest::wait_for([&] { return !self_update_running(); }));
    EXPECT_EQ(skipped(), "1.5.0");

    check_bundles();
    EXPECT_EQ(offer(), nullptr) << "a skipped version is offered again";

    // A higher version is offered; closing the question counts as Skip for this run.
    offer_launcher("2.0.0");
    // The skip applies to one version only: 1.5.0 is on record, 2.0.0 is higher, so the question
    // returns. Afterwards 2.0.0 replaces it as the skipped version.
    window->get_updates();
    ASSERT_TRUE(guitest::wait_for([&] { return offer() != nullptr; }));
    EXPECT_TRUE(offer()->text_edit()->toPlainText().contains("version 2.0.0"));
    QTest::mouseClick(offer()->close_btn(), Qt::LeftButton);
    ASSERT_TRUE(guitest::wait_for([&] { return !self_update_running(); })) << "the worker waits for ever";
    EXPECT_EQ(skipped(), "2.0.0");
    check_bundles();
    EXPECT_EQ(offer(), nullptr);
    EXPECT_FALSE(control::Launcher().version_downloaded()) << "nothing is downloaded without Download";
}

TEST_F(SelfUpdateTest, DownloadStoresTheChangeListForTheNextStartAndNowRelaunchesElevated) {
    std::atomic<int> elevated_relaunches{0};
    // Replaces the real relaunch, which would restart the test program. Only elevated calls are
    // counted, so a relaunch without rights would leave the counter at 0 and fail the wait below.
    launcher::Elevator::calls().relaunch = [&](bool as_admin) {
        if (as_admin)
            ++elevated_relaunches;
    };
    offer_launcher("1.5.0");
    open();
    window->get_updates();
    ASSERT_TRUE(guitest::wait_for([&] { return offer() != nullptr; }));
    QTest::mouseClick(offer()->button("ok_btn"), Qt::LeftButton);

    launcher::kit::ChangelogDialog* done = nullptr;
    // The assignment inside the condition keeps the dialog that ended the wait, so it need not be
    // searched for again.
    ASSERT_TRUE(guitest::wait_for(
        [&] { return (done = visible_child<launcher::kit::ChangelogDialog>()) != nullptr; }));
    EXPECT_TRUE(
        done->text().contains("Version 1.5.0 was downloaded<br>and will be installed at next startup."))
        << done->text().toStdString();
    EXPECT_EQ(done->ok_btn()->text(), "Now");
    EXPECT_EQ(done->cancel_btn()->text(), "Later");
    EXPECT_EQ(control::Launcher().version_downloaded().str(), "1.5.0");
    // The stored command is a pair of a name and its argument, here "changes" and the text of the
    // change list. It is checked before "Now" is clicked, so the download alone must have written
    // it.
    const Json command = launcher::Elevator::store()->get("mainstate", nullptr);
    ASSERT_TRUE(command.is_array() && command.size() == 2) << command.dump();
    EXPECT_EQ(command[0], "changes");
    EXPECT_NE(command[1].get<std::string>().find("Quicker start 1.5.0"), std::string::npos) << command.dump();
    // The progress bar is back at zero and without text, although the dialog is still open.
    EXPECT_EQ(window->progress->value(), 0);
    EXPECT_TRUE(window->progress->text().isEmpty());

    QTest::mouseClick(done->ok_btn(), Qt::LeftButton);
    EXPECT_TRUE(guitest::wait_for([&] { return elevated_relaunches.load() == 1; }));
    ASSERT_TRUE(guitest::wait_for([&] { return !self_update_running(); }));

    // Downloaded already: not offered again.
    check_bundles();
    EXPECT_EQ(offer(), nullptr);
}

TEST_F(SelfUpdateTest, AddDriversWithEverythingInstalledAsksNoElevationAndOnlyRestartsTheServer) {
    // Must precede open_for(), or the window would find no server and begin to install one.
    make_installed(server, "1.6.50");
    open_for(platform::Os::Windows);
    make_installed(control::make_component("driver_tb", std::nullopt, platform::Os::Windows), "5.2.0");
    const std::shared_ptr<sw_bundle::SwControl> usb =
        control::make_component("driver_usb", "kestra16", platform::Os::Windows);
    make_installed(usb, "4.47.0");
    start_sim({}, true); // a running server, version 1.0.80
    ASSERT_TRUE(guitest::wait_for([&] { return window->server_ctl->server_running(); }));

    // Without administrator rights every question is answered No: only the server's own
    // stop and start may ask.
    launcher::Elevator::calls().has_admin = [] { return false; };
    // One No for each question that might come. The last answer given is not the point: a reason
    // is marked as denied once it has been asked and refused, so below "not denied" means "never
    // asked".
    for (int k = 0; k < 3; ++k)
        launcher::kit::Answers::instance().push_answer(false);
    window->start_cannot_see("kestra16", "Both");
    ASSERT_TRUE(guitest::wait_for([&] { return console_has("Complete"); }));
    // The refusals do not end the run: both server lines and "Complete" still appear, and no
    // "installing" line comes between them.
    EXPECT_EQ(console_lines(), (std::vector<std::string>{"stopping server", "starting server", "Complete"}));
    for (const char* reason : {"Install Server", "Install ThunderBolt Driver", "Install USB Driver"})
        EXPECT_FALSE(launcher::Elevator::is_denied(reason)) << reason;
    EXPECT_TRUE(launcher::Elevator::is_denied("Stop the Server"));

    // A missing USB driver does ask; refused, nothing else happens.
    ASSERT_TRUE(guitest::wait_for([&] { return !window->_add_drivers_running; }));
    // Uninstalls the USB driver alone. The console and the leftover answers are cleared too, since
    // an old line or a queued No would blur what the second run did.
    fs::remove_all(usb->versions_folder);
    window->update_console->clear();
    launcher::kit::Answers::instance().clear();
    launcher::kit::Answers::instance().push_answer(false);
    window->start_cannot_see("kestra16", "usb");
    ASSERT_TRUE(guitest::wait_for([] { return launcher::Elevator::is_denied("Install USB Driver"); }));
    EXPECT_FALSE(launcher::Elevator::is_denied("Install ThunderBolt Driver"))
        << "asked for \"usb\" on Windows";
    // Gives calls still queued for the UI thread up to a second to run, so that a late console
    // line would be caught. The outcome of the wait itself is not checked.
    guitest::wait_for([] { return toolkit::ui_thread().pending() == 0; }, 1.0);
    EXPECT_TRUE(console_lines().empty());
}

TEST_F(SelfUpdateTest, AddDriversInstallsOnlyTheDriversOfTheSystemAndConnection) {
    struct Case {
        platform::Os os;
        std::string connection;
        std::string installs, never;
        bool asks_device;
    };
    // "Both" on macOS installs just the Thunderbolt driver and sends no query for the device,
    // while "USB" on Windows installs just the USB driver and does query it.
    const Case cases[] = {
        {platform::Os::MacOS, "Both", "installing thunderbolt driver", "installing usb driver", false},
        {platform::Os::Windows, "USB", "installing usb driver", "installing thunderbolt driver", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.installs);
        // The previous case's window goes first, so that it can no longer add a start or a request
        // after the counter and the log have been reset.
        window.reset();
        server->starts = 0;
        vorn_sim->clear_log();
        make_installed(server, "1.6.50");
        open_for(c.os);
        window->start_cannot_see("kestra16", c.connection);
        ASSERT_TRUE(guitest::wait_for([&] { return console_has("Complete"); }, 20.0));
        // The procedure's own lines, without what the installers report between them.
        std::vector<std::string> steps;
        for (const auto& line : console_lines())
            if (line == "Please wait ..." || line.rfind("installing ", 0) == 0 || line == "OK" ||
                line == "FAILED" || line.find("server") != std::string::npos || line == "Complete")
                steps.push_back(line);
        // The filter lets through any line that mentions the server, so an unexpected stop or a
        // second start would raise the count above five.
        ASSERT_EQ(steps.size(), 5u) << testing::PrintToString(steps);
        EXPECT_EQ(steps[0], "Please wait ...");
        EXPECT_EQ(steps[1], c.installs);
        // Either outcome is accepted here; what counts is that the history below tells the same
        // one.
        EXPECT_TRUE(steps[2] == "OK" || steps[2] == "FAILED") << steps[2];
        EXPECT_EQ(steps[3], "starting server");
        EXPECT_EQ(steps[4], "Complete");
        EXPECT_FALSE(console_has(c.never));
        // The attempt is in the installation history with its outcome.
        const auto history = sw_bundle::InstallHistory::launcher().records();
        ASSERT_FALSE(history.empty());
        // The newest record comes first: in the second case the history also holds the first
        // case's driver, yet front() has to be the USB one.
        EXPECT_EQ(history.front().type, c.installs == "installing usb driver" ? "driver_usb" : "driver_tb");
        EXPECT_EQ(history.front().result, steps[2] == "OK" ? "success" : "failed");
        // Both sides are booleans: the error text is empty exactly when the console said OK.
        EXPECT_EQ(history.front().error.empty(), steps[2] == "OK") << history.front().error;
        EXPECT_EQ(server->starts.load(), 1);
        bool device_query = false;
        // The device query is told apart from the other update requests by its serial number
        // field, and the log holds only requests made since this case began.
        for (const auto& r : vorn_sim->requests("/software/updates/"))
            device_query = device_query || r.field("device_sn") == kKestraMadeUp;
        EXPECT_EQ(device_query, c.asks_device);
    }
}

TEST_F(SelfUpdateTest, AddDriversNeedsTheInternetAndStopsWaitingForPackagesThatDoNotCome) {
    // A server in place: the window would otherwise install one on its own, into the same console.
    make_installed(server, "1.6.50");
    open_for(platform::Os::Windows);
    // Set after open_for(), which had reported the internet as present.
    window->update_helpers.has_internet = [] { return false; };
    // The add-drivers dialog's choice: a display name and a connection label.
    window->cannot_see_dlg->device_combo()->setCurrentText("Kolvrane Kestra 16");
    window->cannot_see_dlg->connection_combo()->setCurrentText("Thunderbolt");
    window->cannot_see_dlg->ok_btn()->click(); // no Thunderbolt driver is installed
    launcher::kit::ErrorDialog* error = nullptr;
    ASSERT_TRUE(
        guitest::wait_for([&] { return (error = visible_child<launcher::kit::ErrorDialog>()) != nullptr; }));
    // The check comes before any console output: the user gets an error dialog, and the console
    // stays hidden and empty.
    EXPECT_TRUE(error->text().contains("Connect to internet and try again"));
    EXPECT_FALSE(window->update_console->isVisible());
    EXPECT_TRUE(console_lines().empty());

    // The first run has to be over, failed or not, before its helpers are changed and a second one
    // is started.
    ASSERT_TRUE(guitest::wait_for([&] { return !window->_add_drivers_running; }))
        << "the first run never ended";
    window->update_console->clear();
    window->update_helpers.has_internet = [] { return true; };
    window->update_helpers.packages_timeout = 0.3;
    // Every update query now fails with status 500, so no package can arrive and the 0.3 seconds
    // set above end the wait, not the ten from open_for().
    vorn_sim->inject(vornsim::Fault::respond(500, "{}", "/software/updates/", -1));
    window->start_cannot_see("kestra16", "Thunderbolt");
    ASSERT_TRUE(guitest::wait_for([&] { return console_has("Complete"); }));
    // Giving up on the packages skips the installation but not the rest: the server is still
    // started, once, and the run completes.
    EXPECT_EQ(console_lines(),
              (std::vector<std::string>{"Please wait ...", "Timeout waiting for packages to come...",
                                        "starting server", "Complete"}));
    EXPECT_EQ(server->starts.load(), 1);
}

TEST_F(SelfUpdateTest, AddDriversWithoutAServerInstallsItOnce) {
    // The history is kept on disk and may hold attempts of earlier tests, which would spoil the
    // count of one below.
    frame::get_storage(sw_bundle::InstallHistory::launcher().path())->remove("records");
    make_installed(server, "1.6.50"); // the first bundle check finds it in place
    open_for(platform::Os::Windows);
    make_installed(control::make_component("driver_usb", "kestra16", platform::Os::Windows), "4.47.0");
    // The first bundle check must finish while the server is still in place. Removing the folder
    // sooner would let that check start an installation of its own beside the procedure's.
    ASSERT_TRUE(guitest::wait_for([&] { return !window->update_btn->spinning(); }));
    fs::remove_all(server->versions_folder); // gone since: the procedure installs it

    window->start_cannot_see("kestra16", "usb");
    ASSERT_TRUE(guitest::wait_for([&] { return console_has("Complete"); }, 20));
    // Every answer of the procedure's queries has come: none started a second installation.
    ASSERT_TRUE(guitest::wait_for([&] { return !window->update_btn->spinning(); }));
    guitest::wait_for([] { return toolkit::ui_thread().pending() == 0; }, 1.0);
    // With the answers in and the queue drained, a live update thread would mean that a second
    // installation was under way.
    EXPECT_FALSE(window->update_thread_alive());
    int attempts = 0;
    for (const auto& record : sw_bundle::InstallHistory::launcher().records())
        attempts += record.type == "managerserver";
    // Gathers the history and the console into one text, printed only if the count is wrong.
    std::string seen;
    for (const auto& record : sw_bundle::InstallHistory::launcher().records())
        seen += record.type + " " + record.result + " " + record.error + "\n";
    for (const auto& line : console_lines())
        seen += "| " + line + "\n";
    EXPECT_EQ(attempts, 1) << seen;
    const auto lines = console_lines();
    // The console has to agree with the history: a second attempt would show in either of them.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("installing server")), 1);
}
