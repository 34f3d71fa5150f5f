// The settings console: its options in the main store, and the network page against simulated
// manager servers announced on a beacon port of the test's own.
#include "launcher/admin_console.h"
#include "launcher/logs_panel.h"
#include "platform/os.h"
#include "support/devsim_fixture.h"
#include "support/temp_dir.h"

#include "launcher/gui_support.h"

#include <gtest/gtest.h>

#include <set>

using launcher::AdminConsole;
namespace fs = std::filesystem;

namespace {

// Adds a console to the simulator fixture, backed by a store file in a temporary folder. A test
// that needs stored values sets them before it calls make_console, because the console's widgets
// are expected to show them as soon as it is built.
class AdminConsoleTest : public testsupport::DevsimFixture {
protected:
    void SetUp() override {
        guitest::gui_app();
        DevsimFixture::SetUp();
        store = frame::get_storage((dir / "persistence.JSON").string());
    }
    // The console was given a raw pointer to the base fixture's browser, so it is destroyed before
    // the base tears down.
    void TearDown() override {
        console.reset();
        DevsimFixture::TearDown();
    }
    // The fixture keeps ownership: the returned pointer holds until the next call or TearDown, and
    // a second call destroys the console made by the first.
    AdminConsole* make_console(std::function<bool(const net::ServiceInfo&)> is_local = {}) {
        AdminConsole::Options options;
        options.browser = browser.get();
        options.is_local = std::move(is_local);
        console = std::make_unique<AdminConsole>(store, nullptr, options);
        return console.get();
    }
    static QStringList items(const QComboBox* combo) {
        QStringList out;
        for (int k = 0; k < combo->count(); ++k)
            out << combo->itemText(k);
        return out;
    }
    // Reads the file on disk instead of asking the store, so a check right after a click also
    // proves that the change was written out without a separate save step.
    nlohmann::ordered_json saved() const {
        return nlohmann::ordered_json::parse(testsupport::read_file(dir / "persistence.JSON"));
    }

    // Members are destroyed in reverse order, so the folder outlives the store whose file lies in
    // it.
    testsupport::TempDir dir;
    frame::Storage store;
    std::unique_ptr<AdminConsole> console;
};

TEST_F(AdminConsoleTest, OptionsStartFromTheStoreAndAreSavedWhenChanged) {
    store->set("drag", true);
    // Index 2 is the third choice, "Always", which sets this row apart from the rows without a
    // stored value; those show "If newer". "animation" is left unset as well, and its box starts
    // unchecked.
    store->set("install_panel_mode", 2);
    make_console();
    EXPECT_FALSE(console->animations_cb()->isChecked());
    EXPECT_TRUE(console->draggable_area_cb()->isChecked());

    console->animations_cb()->click();
    console->draggable_area_cb()->click();
    EXPECT_EQ(saved()["animation"], true);
    EXPECT_EQ(saved()["drag"], false);

    auto* advanced = console->advanced();
    // The console has not been shown yet, and isVisible is false for every child of a hidden
    // window; isVisibleTo asks about the state relative to the console instead.
    EXPECT_FALSE(advanced->options()->isVisibleTo(console.get()));
    advanced->advanced_btn()->click();
    EXPECT_TRUE(advanced->options()->isVisibleTo(console.get()));
    EXPECT_EQ(advanced->row_labels().mid(0, 4), QStringList({"Update firmware", "Update USB Driver",
                                                             "Update Control Panel", "Update Effects"}));
    // value(4) gives an empty string when there is no fifth label, so a short list fails the
    // comparison instead of reading past the end. The combo for "install_driver_tb_mode" is still
    // required on every platform by the loop below.
    if (platform::current_os() != platform::Os::MacOS)
        EXPECT_EQ(advanced->row_labels().value(4), "Update Thunderbolt Driver");
    const struct {
        const char* key;
        const char* shown;
    } rows[] = {{"install_firmware_mode", "If newer"},
                {"install_driver_usb_mode", "If newer"},
                {"install_panel_mode", "Always"},
                {"install_effects_mode", "If newer"},
                {"install_driver_tb_mode", "If newer"}};
    for (const auto& row : rows) {
        auto* combo = advanced->combo(row.key);
        ASSERT_NE(combo, nullptr) << row.key;
        EXPECT_EQ(combo->currentText(), row.shown) << row.key;
        EXPECT_EQ(QStringList({combo->itemText(0), combo->itemText(1), combo->itemText(2)}),
                  QStringList({"Never", "If newer", "Always"}));
    }
    auto* firmware = advanced->combo("install_firmware_mode");
    // Qt sends activated for a choice by the user and not for setCurrentIndex, so the test emits
    // it directly. The shown entry stays at "If newer", index 1, so the saved 0 can come only from
    // the signal's argument.
    emit firmware->activated(0);
    EXPECT_EQ(saved()["install_firmware_mode"], 0);

    // "View logs" makes the viewer once.
    console->view_logs_btn()->click();
    launcher::LogsPanel* logs = console->logs_panel();
    ASSERT_NE(logs, nullptr);
    EXPECT_TRUE(logs->isVisible());
    console->view_logs_btn()->click();
    EXPECT_EQ(console->logs_panel(), logs);
}

// Two manager servers; the one this computer runs is told apart by its admin uuid.
TEST_F(AdminConsoleTest, NetworkPageListsEachServerOnceThisComputerFirst) {
    start_sim({}, true);
    devsim::SimConfig config;
    // Sharing the fixture's beacon port lets the one browser hear both servers.
    config.beacon_port = beacon_port();
    auto other = std::make_unique<devsim::DeviceSimulator>(config);
    other->start();
    const std::string local_uuid = sim->admin()->uuid();
    const std::string remote_uuid = other->admin()->uuid();
    make_console([local_uuid](const net::ServiceInfo& s) { return s.uuid == local_uuid; });

    auto uuids = [&] {
        std::vector<std::string> out;
        for (auto* entry : console->entries())
            out.push_back(entry->service.uuid);
        return out;
    };
    // The size is tested first because all_of is true for an empty list. Waiting for the text is
    // separate from waiting for the entries, since an entry may be listed before its status has
    // arrived.
    auto labelled = [&] {
        auto entries = console->entries();
        return entries.size() >= 2 && std::all_of(entries.begin(), entries.end(), [](auto* e) {
                   return e->label->text().contains("Server ver.");
               });
    };
    console->show();
    // The second round proves that the page can start again after the options page has stopped it
    // and emptied its list.
    for (int round = 0; round < 2; ++round) {
        console->network_btn()->click();
        ASSERT_TRUE(console->started());
        // Compared as sets because one server may appear under several addresses with the same
        // uuid; duplicates are judged further down by address and port.
        ASSERT_TRUE(guitest::wait_for([&] {
            const auto u = uuids();
            return std::set<std::string>(u.begin(), u.end()) ==
                   std::set<std::string>{local_uuid, remote_uuid};
        }));
        ASSERT_TRUE(guitest::wait_for(labelled));
        // Each announcement once: late events of the previous round took nothing and added nothing.
        std::set<std::pair<std::string, int>> seen;
        for (auto* entry : console->entries())
            EXPECT_TRUE(seen.insert({entry->service.ip, entry->service.port}).second);
        auto entries = console->entries();
        EXPECT_EQ(entries.front()->service.uuid, local_uuid);
        EXPECT_EQ(entries.back()->service.uuid, remote_uuid);
        for (auto* entry : entries) {
            const QString text = entry->label->text();
            // Comparing two booleans checks both directions: the local server must have the
            // heading, and the remote one must not.
            EXPECT_EQ(text.startsWith("<b>This computer</b><p>Server ver. 1.0.80 running on "),
                      entry->service.uuid == local_uuid)
                << text.toStdString();
            EXPECT_TRUE(text.contains("<br><br>Accepts remote connections to devices.<br><br>"))
                << text.toStdString();
        }
        console->options_btn()->click();
        EXPECT_FALSE(console->started());
        EXPECT_TRUE(console->entries().empty());
    }

    // A server that goes away leaves the page.
    console->network_btn()->click();
    ASSERT_TRUE(guitest::wait_for(labelled));
    other.reset();
    // The empty check keeps a cleared list from passing: the local server has to stay while the
    // other one goes.
    ASSERT_TRUE(guitest::wait_for([&] {
        const auto u = uuids();
        return !u.empty() && std::all_of(u.begin(), u.end(), [&](const auto& x) { return x == local_uuid; });
    }));
    // Closing with OK has to stop the search and drop the entries just as leaving the page does.
    console->ok_btn()->click();
    EXPECT_FALSE(console->isVisible());
    EXPECT_FALSE(console->started());
    EXPECT_TRUE(console->entries().empty());
}

TEST_F(AdminConsoleTest, APlantedHistoryShowsItsSoundRecordsAsText) {
    const std::string path = (dir / "install_history.json").string();
    auto record = [](const std::string& slug, const std::string& device, const std::string& error) {
        sw_bundle::InstallRecord r{
            "2026-03-01T10:15:00Z", "panel", slug, "1.0.0", "1.1.0", device, "failed", error, 3, "unknown"};
        return r.to_json();
    };
    // A sound record apart from its duration, which is text here. With the bare string in the list
    // below, two of the four entries are malformed, so two records remain.
    nlohmann::ordered_json bad = record("bad", "", "");
    bad["duration"] = "long";
    testsupport::write_file(
        path, nlohmann::ordered_json{{"records",
                                      {record("<b>first</b>", "2100000000015", "<img src='x'>"), bad,
                                       "not a record", record("second", "", "line one\nline two")}}}
                  .dump());
    AdminConsole::Options options;
    options.browser = browser.get();
    options.history_path = path;
    console = std::make_unique<AdminConsole>(store, nullptr, options);
    console->show();
    console->history_btn()->click();
    auto* page = console->history();
    ASSERT_EQ(page->shown().size(), 2u);
    // Record 0 is the top one on the page. A record takes at least two table rows, and below = 1
    // reaches the row under its main one, where the error text stands.
    auto cell = [&](std::size_t record, int column, int below = 0) {
        return page->table()->item(page->record_row(record) + below, column);
    };
    // Newest first; what the file holds is text, in cells and tool tips alike.
    EXPECT_EQ(cell(0, launcher::HistoryPage::Component)->text(), "second");
    EXPECT_EQ(cell(0, launcher::HistoryPage::Device)->text(), QString::fromUtf8("\u2014"));
    // The line break in the error becomes a space, so the message stays on one line of the table.
    EXPECT_TRUE(cell(0, launcher::HistoryPage::Device, 1)->text().endsWith("line one line two"));
    EXPECT_EQ(cell(1, launcher::HistoryPage::Component)->text(), "<b>first</b>");
    // Tool tips turn into rich text when Qt finds markup in them, so the error has to be escaped
    // there, while the component cell above keeps its raw characters.
    EXPECT_TRUE(cell(1, launcher::HistoryPage::Device, 1)->toolTip().contains("&lt;img src='x'&gt;"))
        << cell(1, launcher::HistoryPage::Device, 1)->toolTip().toStdString();
    // The record without a device adds no choice to the filter.
    EXPECT_EQ(items(page->device_filter()),
              (QStringList{"All devices", "Kolvrane Kestra 16 (2100000000015)"}));
}

// Markup in the status is escaped, carriage returns vanish, one line break becomes one br, and a
// longer run shrinks to two. So "b\n\n\nc" gives "b<br><br>c", and a single trailing break is kept
// as "b<br>".
TEST(AdminConsoleStatus, StatusTextBecomesMarkup) {
    const struct {
        QString contents;
        bool local;
        QString html;
    } cases[] = {
        {"a\nb", false, "<p>a<br>b</p>"},
        {"a\n\nb\n\n\nc", true, "<b>This computer</b><p>a<br><br>b<br><br>c</p>"},
        {"a\r\n\r\nb\r\n", false, "<p>a<br><br>b<br></p>"},
        {"<i>SN</i> & co", false, "<p>&lt;i&gt;SN&lt;/i&gt; &amp; co</p>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AdminConsole::status_html(c.contents, c.local), c.html) << c.contents.toStdString();
}

} // namespace
