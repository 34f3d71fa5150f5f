// The checks shown with the firmware warning: their rules, and end to end against the simulators
// an update held back while a control panel runs, while the computer runs on battery, and while
// the device does not answer.
#include "control/component_registry.h"
#include "control/firmware.h"
#include "control/panel.h"
#include "launcher/firmware_preflight.h"
#include "launcher/kit/message_dialogs.h"
#include "launcher/kit/seams.h"
#include "main_window_support.h"
#include "platform/process_table.h"
#include "sim_firmware_bundle.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <csignal>
#include <mutex>

using namespace mainwintest;
using launcher::CheckLevel;
using launcher::PreflightCheck;

namespace {

// The serial starts with 210, the same digits as the device_code in the catalog that SetUp builds,
// and the check texts call this device Kestra 16.
const std::string kKestra = "2100000000015";
constexpr std::uintmax_t MB = 1ull << 20;

} // namespace

// Calls the check functions directly with plain values, without a window or a simulator, so each
// rule can be read off its table: input on the left, expected level and text on the right.
TEST(FirmwarePreflightRules, ServerVersionSpaceAndPower) {
    using V = std::optional<toolkit::version>;
    // 1.0.65 is the lowest version that passes, so it is listed next to a newer one. 1.0.9 shows
    // that the parts compare as numbers: as text "1.0.9" would sort after "1.0.65" and pass. A
    // default-built version counts as unknown, just like a missing one, and gives a warning that
    // does not block.
    const std::pair<V, PreflightCheck> versions[] = {
        {toolkit::version("1.0.80"),
         {CheckLevel::Passed, "The device manager server 1.0.80 can write the firmware."}},
        {toolkit::version("1.0.65"),
         {CheckLevel::Passed, "The device manager server 1.0.65 can write the firmware."}},
        {toolkit::version("1.0.9"),
         {CheckLevel::Blocking,
          "The device manager server 1.0.9 is too old to write firmware (1.0.65 or newer is "
          "needed). Update the server first."}},
        {std::nullopt, {CheckLevel::Warning, "The version of the device manager server is unknown."}},
        {toolkit::version(), {CheckLevel::Warning, "The version of the device manager server is unknown."}},
    };
    for (const auto& [version, expected] : versions)
        EXPECT_EQ(launcher::server_version_check(version), expected) << (version ? version->str() : "none");

    struct Space {
        std::optional<std::uintmax_t> available;
        PreflightCheck expected;
    };
    // The call below asks for 600 MB of downloads plus a 200 MB margin, so the limit is 800 MB:
    // 800 still passes and 799 warns. Units are binary, hence 3000 / 1024 = 2.93, shown as 2.9 GB.
    // Low or unknown space is a warning and does not hold the update back.
    const Space spaces[] = {
        {3000 * MB, {CheckLevel::Passed, "2.9 GB free for the downloads."}},
        {800 * MB, {CheckLevel::Passed, "800 MB free for the downloads."}}, // exactly downloads + margin
        {799 * MB,
         {CheckLevel::Warning, "Only 799 MB are free for the downloads in /c; about 800 MB are advised."}},
        {std::nullopt, {CheckLevel::Warning, "The free space for the downloads in /c is unknown."}},
    };
    for (const auto& s : spaces)
        EXPECT_EQ(launcher::space_check(s.available, 600 * MB, 200 * MB, "/c"), s.expected);

    using platform::PowerSupply;
    using P = std::optional<platform::PowerStatus>;
    // Battery is the one supply that blocks. An unknown supply or a missing status warns instead,
    // so a computer that cannot report its power can still update. On mains the first member makes
    // no difference.
    const std::pair<P, CheckLevel> power[] = {
        {platform::PowerStatus{true, PowerSupply::Mains}, CheckLevel::Passed},
        {platform::PowerStatus{false, PowerSupply::Mains}, CheckLevel::Passed},
        {platform::PowerStatus{true, PowerSupply::Battery}, CheckLevel::Blocking},
        {platform::PowerStatus{true, PowerSupply::Unknown}, CheckLevel::Warning},
        {std::nullopt, CheckLevel::Warning},
    };
    for (const auto& [status, level] : power)
        EXPECT_EQ(launcher::power_check(status).level, level);
    EXPECT_EQ(launcher::power_check(platform::PowerStatus{true, PowerSupply::Battery}).text,
              "This computer runs on battery. Connect it to mains power.");

    // Only a blocking check holds the update back; notes do not.
    launcher::PreflightOutcome outcome{
        {launcher::space_check(1, 1, 1, "/c"), launcher::power_check(std::nullopt)}};
    // Both checks so far are warnings: 1 byte is free where 1 + 1 are advised, and the power
    // status is missing.
    EXPECT_FALSE(outcome.blocked());
    // One blocking entry is enough to turn the whole outcome, whatever stands before it.
    outcome.checks.push_back(launcher::answer_check(kKestra, false));
    EXPECT_TRUE(outcome.blocked());
    EXPECT_EQ(outcome.checks.back().text,
              "Kestra 16 (serial 2100000000015) does not answer. Check its cable and power.");
}

// Fixture for the end-to-end tests. SetUp publishes firmware 2.4.0 in the catalog simulator; a
// test then starts a device simulator, opens the window with open_window, and goes through the
// dialogs with ask_for_update, checked and check_again. Power comes from m_power instead of the
// real computer, so the result does not depend on the machine running the tests.
class FirmwarePreflightTest : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        // The prepared answers live in one shared instance. One left over from another test would
        // answer a dialog that this test wants to see.
        launcher::kit::Answers::instance().clear();
        // Removes the stored install_firmware_mode and install_panel_mode, so that a mode saved
        // earlier cannot influence these tests.
        for (const char* type : {"firmware", "panel"})
            store()->remove(std::string("install_") + type + "_mode");
        const fs::path base = scratch.path();
        // The zip's name and version must match the catalog entry below, which refers to it as
        // kestra16-2.4.0.zip in the same folder.
        devsim::write_firmware_bundle(
            (base / "kestra16-2.4.0.zip").string(), "2.4.0",
            {{"cpu.bin", 0, 12, std::vector<std::uint8_t>(500, 7), std::nullopt, std::nullopt}});
        auto component = [](const std::string& name, const std::string& slug, const std::string& file) {
            return Json{
                {"name", name}, {"slug", slug}, {"version", "2.4.0"}, {"file", file}, {"changes", "Notes"}};
        };
        Json version{{"version", "2.4.0"},
                     {"components", Json::array({component("Kestra 16 Firmware", "firmware-kestra16",
                                                           "kestra16-2.4.0.zip")})}};
        vorn_sim->set_catalog(Json{{"bundles",
                                    {{"kestra16",
                                      {{"name", "Kolvrane Kestra 16"},
                                       {"description", "Kestra 16 software"},
                                       {"device_code", "210"},
                                       {"versions", Json::array({version})}}}}}},
                              base.string());
        // Swaps the registered "Firmware" component class and keeps the former factory, which
        // TearDown registers again. Without that the replacement would leak into later tests of
        // the same process.
        m_saved_firmware = use_quick_firmware();
    }
    // Panels are real processes and would outlive the test, so they are ended first, even when an
    // assertion left the test early.
    void TearDown() override {
        end_panels();
        MainWindowTest::TearDown();
        control::register_component_class("Firmware", m_saved_firmware);
        launcher::kit::Answers::instance().clear();
    }

    /// The window with a power source the test sets.
    launcher::MainDialog& open_window() {
        client = std::make_unique<vorn::VornClient>("Test/1", 2.0, 1, 1);
        auto o = options();
        // Short waits keep the tests quick; the answer timeout below is left longer, since a slow
        // answer would be reported as a silent device.
        o.device_wait_seconds = 0.5;
        o.device_poll_seconds = 0.02;
        o.update_end_pause_seconds = 0;
        o.preflight.answer_timeout = 2.0; // a loaded machine still answers in time
        // Reads m_power anew at each call, so set_power takes effect at the next check without
        // reopening the window. The lock lets the check run on a different thread from the test.
        o.preflight.power = [this] {
            std::lock_guard lock(m_power_lock);
            return m_power;
        };
        return open(o);
    }
    // Changes what the next check will see. Checks already shown keep their result until
    // check_again is called.
    void set_power(platform::PowerSupply supply) {
        std::lock_guard lock(m_power_lock);
        m_power = {true, supply};
    }

    /// Clicks the row's Update and the confirmation's OK; the firmware warning then shows.
    launcher::kit::QuestionDialog* ask_for_update() {
        // Returns null as soon as a stage does not appear, so callers must assert the result
        // before using it. A row whose button stays disabled also ends in null, because the click
        // then opens no confirmation.
        launcher::DeviceRow* row = nullptr;
        // Looks the row up again on each poll instead of keeping a pointer, since the row may not
        // exist yet when the window has just opened.
        guitest::wait_for([&] { return (row = row_of(kKestra)) && row->update_button->isEnabled(); });
        if (!row)
            return nullptr;
        QTest::mouseClick(row->update_button, Qt::LeftButton);
        // Looked up without waiting: the confirmation has to be visible by the time the click
        // returns. The warning further down is polled for.
        auto* confirmation = visible<launcher::kit::ChangelogDialog>();
        if (!confirmation)
            return nullptr;
        QTest::mouseClick(confirmation->ok_btn(), Qt::LeftButton);
        launcher::kit::QuestionDialog* warning = nullptr;
        guitest::wait_for([&] { return (warning = visible<launcher::kit::QuestionDialog>()); });
        return warning;
    }
    /// The checks' text once they have run.
    static QString checked(launcher::kit::QuestionDialog* warning) {
        // A missing label or button gives an empty text, which makes the callers' contains()
        // expectations fail instead of crashing.
        auto* note = warning->findChild<QLabel*>("preflight_checks");
        auto* again = warning->findChild<QPushButton*>("check_again_btn");
        if (!note || !again)
            return {};
        // The "check again" button being enabled is the sign that the checks are done. After
        // check_again this relies on the click having disabled the button already; otherwise the
        // wait would end at once and the old text be returned. On a timeout the text of that
        // moment is returned.
        guitest::wait_for([&] { return again->isEnabled(); }, 20);
        return note->text();
    }
    static void check_again(launcher::kit::QuestionDialog* warning) {
        QTest::mouseClick(warning->findChild<QPushButton*>("check_again_btn"), Qt::LeftButton);
    }

    // Finds the first shown dialog of type D among the window's descendants. Hidden ones are
    // skipped, so a closed dialog that still exists is not mistaken for the current one.
    template <class D> D* visible() {
        for (D* d : window->findChildren<D*>())
            if (d->isVisible())
                return d;
        return nullptr;
    }

    /// Processes started from `program`.
    static std::vector<std::int64_t> processes_of(const std::string& program) {
        // Matches the first command-line argument exactly, so the panel must have been started by
        // the same full path. Processes whose arguments cannot be read are left out.
        std::vector<std::int64_t> out;
        for (const auto& p : platform::system_process_table().processes())
            if (p.arguments && !p.arguments->empty() && p.arguments->front() == program)
                out.push_back(p.pid);
        return out;
    }
    // Does nothing when the test set no panel path, and may be called twice: the second call finds
    // no process to end. It waits until the processes have left the table, so that a check run
    // right afterwards does not still find them.
    void end_panels() {
        if (m_panel.empty())
            return;
        for (auto pid : processes_of(m_panel))
            ::kill(static_cast<pid_t>(pid), SIGTERM);
        testsupport::wait_until([&] { return processes_of(m_panel).empty(); });
    }

    std::string m_panel;

private:
    control::ComponentFactory m_saved_firmware;
    std::mutex m_power_lock;
    // Mains by default, so power holds an update back only in tests that ask for it.
    platform::PowerStatus m_power{true, platform::PowerSupply::Mains};
};

TEST_F(FirmwarePreflightTest, ARunningControlPanelHoldsTheUpdateBackUntilItEnds) {
    auto& device = start_sim({device_config(kKestra)}).device(kKestra);
    control::Panel panel(kKestra);
    // Places the test panel where version 2.4.0 of the real one would be installed, so the row can
    // launch it. The path lies apart from the original executable, and processes_of finds just the
    // copy.
    m_panel = panel.version_folder(toolkit::version("2.4.0"), "panel");
    fs::create_directories(fs::path(m_panel).parent_path());
    fs::copy_file(KOLVRANE_TEST_PANEL_EXE, m_panel);
    open_window();
    launcher::DeviceRow* row = nullptr;
    ASSERT_TRUE(guitest::wait_for([&] { return (row = row_of(kKestra)) && row->launch_btn->isEnabled(); }));
    row->launch_panel();
    ASSERT_TRUE(guitest::wait_for([&] { return !processes_of(m_panel).empty(); }));
    // Polled, because the process can be listed before its argument file is written. The expected
    // content is one line naming the serial to open.
    EXPECT_TRUE(guitest::wait_for(
        [&] { return testsupport::read_file(m_panel + ".args") == "--use-device " + kKestra + "\n"; }));

    auto* warning = ask_for_update();
    ASSERT_TRUE(warning);
    // The warning's own text is untouched; the checks stand below it.
    EXPECT_TRUE(warning->text().startsWith("<center>Updating the device might damage your speakers!"));
    const QString blocked = checked(warning);
    EXPECT_TRUE(blocked.contains("The control panel of Kestra 16 (serial 2100000000015) is running"))
        << blocked.toStdString();
    // The device check passes alongside the failed panel check, so the running panel is what
    // disables OK here.
    EXPECT_TRUE(blocked.contains("Kestra 16 (serial 2100000000015) answers.")) << blocked.toStdString();
    EXPECT_FALSE(warning->ok_btn()->isEnabled());

    // The same warning stays open: once the panel has gone, a second round of checks must enable
    // OK without starting the update over.
    end_panels();
    check_again(warning);
    const QString cleared = checked(warning);
    EXPECT_FALSE(cleared.contains("is running")) << cleared.toStdString();
    ASSERT_TRUE(warning->ok_btn()->isEnabled()) << cleared.toStdString();
    QTest::mouseClick(warning->ok_btn(), Qt::LeftButton);
    // The simulator reporting 2.4.0 proves that the update went through to the device, not just
    // that the dialog closed.
    EXPECT_TRUE(guitest::wait_for([&] { return device.firmware_version() == "2.4.0"; }, 30));
}

TEST_F(FirmwarePreflightTest, OnBatteryTheUpdateIsRefusedAndOnMainsAllowed) {
    auto& device = start_sim({device_config(kKestra)}).device(kKestra);
    set_power(platform::PowerSupply::Battery);
    open_window();
    auto* warning = ask_for_update();
    ASSERT_TRUE(warning);
    const QString blocked = checked(warning);
    EXPECT_TRUE(blocked.contains("This computer runs on battery. Connect it to mains power."))
        << blocked.toStdString();
    EXPECT_FALSE(warning->ok_btn()->isEnabled());

    // Only the power source changes between the two rounds, so it alone accounts for OK becoming
    // available.
    set_power(platform::PowerSupply::Mains);
    check_again(warning);
    EXPECT_TRUE(checked(warning).contains("This computer runs on mains power."));
    EXPECT_TRUE(warning->ok_btn()->isEnabled());
    QTest::mouseClick(warning->cancel_btn(), Qt::LeftButton);
    // Cancelling must leave the device alone: no restart_boot command may have reached it,
    // although the last checks passed.
    const auto commands = device.received_commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "restart_boot"), 0);
}

TEST_F(FirmwarePreflightTest, ADeviceThatDoesNotAnswerIsNamedAndHoldsTheUpdateBack) {
    // Covers two ways of not answering: a device still connected but silent, and one gone from the
    // window. Both must give the same text and block.
    for (const bool unplug : {false, true}) {
        SCOPED_TRACE(unplug ? "unplugged" : "silent");
        auto& device = start_sim({device_config(kKestra)}).device(kKestra);
        open_window();
        launcher::DeviceRow* row = nullptr;
        ASSERT_TRUE(
            guitest::wait_for([&] { return (row = row_of(kKestra)) && row->update_button->isEnabled(); }));
        // The steps of ask_for_update are written out here because the device has to fail between
        // the confirmation and the warning. Failing earlier could keep the Update button from
        // being enabled at all.
        QTest::mouseClick(row->update_button, Qt::LeftButton);
        auto* confirmation = visible<launcher::kit::ChangelogDialog>();
        ASSERT_TRUE(confirmation);
        if (unplug) {
            device.stop();
            // Waits for the row to vanish, so the warning is opened for a device the window no
            // longer lists and must still name it.
            ASSERT_TRUE(guitest::wait_for([&] { return !row_of(kKestra); }));
        } else {
            device.set_faults({.never_answer = true});
        }
        QTest::mouseClick(confirmation->ok_btn(), Qt::LeftButton);
        launcher::kit::QuestionDialog* warning = nullptr;
        ASSERT_TRUE(guitest::wait_for([&] { return (warning = visible<launcher::kit::QuestionDialog>()); }));
        const QString blocked = checked(warning);
        EXPECT_TRUE(
            blocked.contains("Kestra 16 (serial 2100000000015) does not answer. Check its cable and power."))
            << blocked.toStdString();
        EXPECT_FALSE(warning->ok_btn()->isEnabled());
        QTest::mouseClick(warning->cancel_btn(), Qt::LeftButton);
        // Takes everything down, window first, so the second pass starts with a new simulator and
        // window. The device reference is not used past this point.
        window.reset();
        client.reset();
        sim.reset();
    }
}

// Prepared answers click through dialogs without a user. The test makes sure that a ready "yes" to
// the warning cannot overtake or override a blocking check.
TEST_F(FirmwarePreflightTest, AnAnswerGivenAheadStillWaitsForTheChecks) {
    auto& device = start_sim({device_config(kKestra)}).device(kKestra);
    testsupport::LogCapture log;
    set_power(platform::PowerSupply::Battery);
    open_window();
    launcher::DeviceRow* row = nullptr;
    ASSERT_TRUE(
        guitest::wait_for([&] { return (row = row_of(kKestra)) && row->update_button->isEnabled(); }));
    auto& answers = launcher::kit::Answers::instance();
    for (int k = 0; k < 2; ++k)
        answers.push_answer(true); // the confirmation, the warning
    QTest::mouseClick(row->update_button, Qt::LeftButton);
    // The dialogs are answered at once, so the refusal is read from the log instead of from a
    // visible warning.
    ASSERT_TRUE(guitest::wait_for(
        [&] { return log.contains("The firmware update is not started: a check failed"); }));
    EXPECT_TRUE(log.contains("Firmware check failed: This computer runs on battery."));
    const auto commands = device.received_commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "restart_boot"), 0);

    set_power(platform::PowerSupply::Mains);
    // The first attempt used up both answers, so the second needs a new pair. With mains power the
    // same two answers now carry the update through.
    for (int k = 0; k < 2; ++k)
        answers.push_answer(true);
    QTest::mouseClick(row->update_button, Qt::LeftButton);
    EXPECT_TRUE(guitest::wait_for([&] { return device.firmware_version() == "2.4.0"; }, 30));
}
