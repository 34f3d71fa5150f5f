/*
 * Drives the flash window and its settings window through their widgets, against a temporary
 * folder and a fake process starter. Choosing a device type leads to a panel, after an
 * installation if the flash software is outdated, and the panel's run button carries out the rules
 * file in the work folder and leaves a report. Much of this finishes later in the event loop, so
 * the tests wait for a visible result before the next step. The network setting is shared by the
 * whole process and is put back after each test of the window.
 */
#include "flash/device_flasher.h"
#include "flash/project_settings.h"
#include "frame/settings.h"
#include "launcher/flash_settings_window.h"
#include "launcher/flash_window.h"
#include "launcher/kit/seams.h"
#include "support/fake_processes.h"
#include "support/temp_dir.h"

#include "gui_support.h"

#include <QMessageBox>
#include <QProgressBar>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace {

namespace fs = std::filesystem;
using launcher::FlashWindow;

/// A flash window whose device types find their flash software and settings in a temporary
/// folder, with no network.
class FlashWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        guitest::gui_app();
        // With the network off, choosing a type goes to the panel without looking for newer flash
        // software; the installation test turns it on again.
        settingskit::settings().set("NONETWORK", true);
        fs::create_directories(m_dir / "work");
        // Sends the reports to the temporary folder; the file has to be in the versions folder
        // before a device type is chosen.
        flash::ProjectSettings station;
        station.apply("report_folder", (m_dir / "reports").string());
        station.save(m_dir / flash::kSettingsFileName);
        auto services = launcher::FlashWindowServices::standalone();
        services.versions_folder = [this](const std::string&) { return m_dir.path(); };
        services.flasher.flash_folder = [this](const std::string&) { return m_dir / "work"; };
        services.starter = &m_processes;
        m_window = std::make_unique<FlashWindow>(nullptr, services);
        m_window->show();
    }
    void TearDown() override {
        // A run still in progress is stopped first, since the window is not meant to go away while
        // a unit is being flashed.
        if (m_window && m_window->panel())
            m_window->panel()->stop_run();
        m_window.reset();
        settingskit::settings().set("NONETWORK", false);
    }

    template <class T> T* find(const char* name) const { return m_window->findChild<T*>(name); }
    // The panel may appear some time after the choice, so this returns once it exists. It suits
    // the first choice of a test: with a panel already there, the wait ends at once.
    void choose(const QString& slug) {
        auto* combo = find<QComboBox>("device_combo");
        combo->setCurrentIndex(combo->findText(slug));
        ASSERT_TRUE(guitest::wait_for([&] { return m_window->panel() != nullptr; }));
    }
    QString status() const { return find<QLabel>("flash_status")->text(); }

    testsupport::TempDir m_dir;
    testsupport::FakeProcesses m_processes;
    std::unique_ptr<FlashWindow> m_window;
};

TEST_F(FlashWindowTest, OffersTheThreeFlashedDeviceTypes) {
    EXPECT_EQ(m_window->windowTitle(), ":P");
    auto* combo = find<QComboBox>("device_combo");
    QStringList items;
    for (int k = 0; k < combo->count(); ++k)
        items << combo->itemText(k);
    EXPECT_EQ(items, (QStringList{"------", "quilla4", "quilla8", "haldor16"}));
    choose("quilla8");
    EXPECT_TRUE(m_window->panel()->isEnabled());
    EXPECT_EQ(find<QLineEdit>("serial_edit")->text(),
              launcher::FlasherPanel::serial_template("450", QDate::currentDate()));
    // Going back to the placeholder disables the panel but does not remove it, so the pointer is
    // still valid.
    combo->setCurrentIndex(0);
    EXPECT_FALSE(m_window->panel()->isEnabled());
}

TEST_F(FlashWindowTest, ConfigureDiamondStartsTheLatticeProgrammerOfTheStation) {
    flash::ProjectSettings station;
    station.apply("LatticeFPGA_Path", (m_dir / "lattice").string());
    station.save(m_dir / flash::kSettingsFileName);
    choose("haldor16");
    QTest::mouseClick(find<QPushButton>("diamond_btn"), Qt::LeftButton);
    ASSERT_EQ(m_processes.started.size(), 1u);
    // The program is expected directly in the configured folder. The fake starter just notes it,
    // so no such file has to exist.
    EXPECT_EQ(m_processes.started[0].program, (m_dir / "lattice" / "programmer.exe").string());
}

TEST_F(FlashWindowTest, OutdatedFlashSoftwareInstallsBeforeThePanelShows) {
    settingskit::settings().set("NONETWORK", false);
    m_window->services().flash_bundle =
        [](const std::string& slug) -> std::optional<sw_bundle::BundleOfVersions> {
        EXPECT_EQ(slug, "flashsoft_quilla4");
        // Its download finds nobody on 127.0.0.1:9 and fails at once.
        const nlohmann::ordered_json record = {{"slug", "Flashsoft-flashsoft_quilla4"},
                                               {"url", "https://127.0.0.1:9/flashsoft.zip"},
                                               {"changes", ""},
                                               {"name", "Flash software"},
                                               {"version", "1.0"},
                                               {"hash_sha512", "00"}};
        return sw_bundle::BundleOfVersions(slug,
                                           {{"name", "Flash software"},
                                            {"description", ""},
                                            {"versions", {{{"version", "1.0"}, {"components", {record}}}}}});
    };
    // Not done through choose, which would wait until the panel is there and so miss the update
    // area that comes before it.
    auto* combo = find<QComboBox>("device_combo");
    combo->setCurrentIndex(combo->findText("quilla4"));
    EXPECT_NE(find<QWidget>("update_area"), nullptr);
    EXPECT_EQ(m_window->panel(), nullptr);
    // The download fails, yet the panel must still appear: a failed update does not block
    // flashing. The longer limit leaves time for the attempt.
    ASSERT_TRUE(guitest::wait_for([&] { return m_window->panel() != nullptr; }, 60));
    EXPECT_TRUE(guitest::wait_for([&] { return find<QWidget>("update_area") == nullptr; }));
}

TEST(FlashSerialTemplate, IdCodeIsoWeekAndYear) {
    struct Case {
        // The text is the code, the two-digit ISO week, the last two digits of the calendar year
        // and six open places, 13 characters without the space. 1 January 2027 lies in ISO week 53
        // of 2026 but still gets 27, so week and year come from different calendars.
        QDate date;
        const char* text;
    } cases[] = {
        {QDate(2026, 12, 15), "44051 26??????"},
        {QDate(2027, 1, 1), "44053 27??????"}, // the ISO week of the year before
        {QDate(2026, 2, 3), "44006 26??????"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(launcher::FlasherPanel::serial_template("440", c.date), QString(c.text).remove(' '))
            << c.date.toString().toStdString();
}

TEST_F(FlashWindowTest, RunShowsInputErrorsThenFlashesWithAManualStep) {
    choose("quilla4");
    auto* run = find<QPushButton>("run_btn");
    // Twelve digits, one short of the 13 that a serial number needs; the run stops at this check
    // before any step.
    find<QLineEdit>("serial_edit")->setText("440261200000");
    find<QLineEdit>("hardware_edit")->setText("1.2");
    QTest::mouseClick(run, Qt::LeftButton);
    EXPECT_EQ(status(), "Wrong serial number length.");
    EXPECT_TRUE(find<QLabel>("flash_status")->property("failed").toBool()); // in the error colour

    // Two steps: one that waits for the user, which holds the run open for the checks below, and a
    // sleep of zero that ends at once.
    testsupport::write_file(
        m_dir / "work" / flash::kRulesFileName,
        R"([("m", ("ManualOperation", ("Connect the cable",))), ("s", ("Sleep", (0,)))])");
    find<QLineEdit>("serial_edit")->setText("4402612000007");
    QTest::mouseClick(run, Qt::LeftButton);
    EXPECT_FALSE(run->isEnabled());
    QMessageBox* manual = nullptr;
    ASSERT_TRUE(
        guitest::wait_for([&] { return (manual = guitest::visible_window<QMessageBox>("manual_dialog")); }));
    EXPECT_EQ(manual->windowTitle(), "Manual operation");
    EXPECT_EQ(manual->text(), "Connect the cable");
    auto* bar = find<QProgressBar>("flash_progress");
    // A maximum of 0 makes QProgressBar show a moving bar without a percentage.
    EXPECT_TRUE(guitest::wait_for([&] { return bar->maximum() == 0; })); // busy
    // The window stays while the unit is flashed.
    m_window->close();
    EXPECT_TRUE(m_window->isVisible());

    QTest::mouseClick(manual->button(QMessageBox::Ok), Qt::LeftButton);
    // The button is enabled again when the run is over, so the status, the report and the passport
    // file are checked after that.
    ASSERT_TRUE(guitest::wait_for([&] { return run->isEnabled(); }));
    EXPECT_EQ(status(), "ManualOperation('Connect the cable',): SUCCESS\nSleep(0,): SUCCESS\n");
    EXPECT_EQ(bar->value(), 100);
    EXPECT_FALSE(find<QLabel>("flash_status")->property("failed").toBool());
    // The report's name is made of device type, serial number and hardware version.
    EXPECT_TRUE(fs::exists(m_dir / "reports" / "quilla4_4402612000007_1.2.txt"));
    EXPECT_EQ(testsupport::read_file(m_dir / "work" / flash::kPassportFileName).size(), 256u);
    m_window->close();
    EXPECT_FALSE(m_window->isVisible());
}

TEST(FlashSettingsWindow, MarksAnUnreadableProgrammerTableAndSavesOnlyGoodRows) {
    guitest::gui_app();
    testsupport::TempDir dir;
    launcher::FlashSettingsWindow window("quilla4", dir.path());
    window.show();
    EXPECT_EQ(window.windowTitle(), "Settings");
    // No settings file yet: the defaults were stored.
    ASSERT_TRUE(fs::exists(dir / flash::kSettingsFileName));
    EXPECT_EQ(window.field("report_folder")->text(), "REPORTS");

    // The queued path takes the place of the file dialog, which would otherwise wait for a user.
    launcher::kit::Answers::instance().push_file("/station/jlink");
    QTest::mouseClick(window.findChild<QPushButton*>("JLink_Path_browse"), Qt::LeftButton);
    EXPECT_EQ(window.field("JLink_Path")->text(), "/station/jlink");
    EXPECT_NE(window.findChild<QPushButton*>("report_folder_browse"), nullptr);
    EXPECT_EQ(window.findChild<QPushButton*>("project_name_browse"), nullptr);

    // The first text is cut off, the second is valid JSON but a list where a table from name to id
    // is needed. The good case comes last because a successful save would leave the path in the
    // file and spoil the check for the bad ones.
    struct Case {
        const char* table;
        bool saved;
    } cases[] = {{"{\"ATMEL\": ", false}, {"[\"801025780\"]", false}, {"{\"ATMEL\": \"801025780\"}", true}};
    for (const auto& c : cases) {
        window.field(flash::kProgrammerIdsKey)->setText(c.table);
        QTest::mouseClick(window.findChild<QPushButton*>("save_btn"), Qt::LeftButton);
        const bool red = window.field(flash::kProgrammerIdsKey)->styleSheet().contains("#f52525");
        EXPECT_EQ(red, !c.saved) << c.table;
        const auto stored = flash::ProjectSettings::load(dir / flash::kSettingsFileName);
        // A bad table holds back the whole save, not just its own field: the JLink path chosen
        // above reaches the file only together with a good table.
        EXPECT_EQ(stored.text("JLink_Path") == "/station/jlink", c.saved) << c.table;
    }
    EXPECT_EQ(flash::ProjectSettings::load(dir / flash::kSettingsFileName).programmer_id("ATMEL"),
              "801025780");
}

} // namespace
