// Bundle rows against components whose installed version the test sets, and the text of the
// latest-published-versions report.
#include "control/component_registry.h"
#include "frame/persistent_storage.h"
#include "gui_support.h"
#include "launcher/bundle_rows.h"
#include "launcher/published_versions.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using Json = nlohmann::ordered_json;

// Every FakeSw reads this at the moment it is asked, so a test changes the installed version of
// components it never holds itself. "0" counts as not installed.
std::string g_installed = "0";

class FakeSw : public sw_bundle::SwControl {
public:
    FakeSw() : SwControl("fakesw", "versions") {}
    toolkit::version version_installed(dev::RemoteDevice*) override { return toolkit::version(g_installed); }
};

Json record(const std::string& v) {
    return {{"name", "Fake"},    {"slug", "fake_sw"}, {"version", v}, {"url", "https://127.0.0.1/f"},
            {"hash_sha512", ""}, {"changes", ""}};
}

// Each version becomes a bundle version with a single component of that same version, so comparing
// bundles comes down to comparing that component with g_installed. The given order is kept, which
// lets a test pass an unsorted list.
sw_bundle::BundleOfVersions bundle_of(const std::vector<std::string>& versions) {
    Json list = Json::array();
    for (const auto& v : versions)
        list.push_back({{"version", v}, {"components", Json::array({record(v)})}});
    return sw_bundle::BundleOfVersions("sw_fake",
                                       Json{{"name", "Fake"}, {"description", ""}, {"versions", list}});
}

class RowsTest : public ::testing::Test {
protected:
    // The factory ignores its argument and returns a new FakeSw each time; they agree because they
    // share g_installed. The registration is global, so the suite takes it back at its end.
    static void SetUpTestSuite() {
        guitest::gui_app();
        control::register_component_class(
            "FakeSw", [](const std::optional<std::string>&) { return std::make_unique<FakeSw>(); });
    }
    static void TearDownTestSuite() { control::unregister_component_class("FakeSw"); }
};

QStringList items(const QComboBox* combo) {
    QStringList out;
    for (int k = 0; k < combo->count(); ++k)
        out << combo->itemText(k);
    return out;
}

TEST_F(RowsTest, OfferedVersionsAreLabelledAgainstTheInstalledOne) {
    struct Case {
        std::string installed;
        QStringList items;
        bool newer;
    };
    // The label compares each offer with the installed version: with 2.0 installed, 3.0 is new,
    // 2.0 current and 1.0 old. With "0" every offer is new, yet has_newer_bundle() stays false.
    const std::vector<Case> cases = {
        {"2.0", {"3.0  (new)", "2.0  (current)", "1.0  (old)"}, true},
        {"0", {"3.0  (new)", "2.0  (new)", "1.0  (new)"}, false}, // never installed: no glow
        {"3.0", {"3.0  (current)", "2.0  (old)", "1.0  (old)"}, false},
    };
    for (const auto& c : cases) {
        g_installed = c.installed;
        launcher::BundleRow row("sw_fake", nullptr, nullptr);
        // Passed out of order on purpose: the expected items run from 3.0 down to 1.0, so the row
        // has to sort them, and index 0 is then the newest.
        row.set_bundle(bundle_of({"1.0", "3.0", "2.0"}));
        EXPECT_EQ(items(row.updates_combo), c.items) << c.installed;
        EXPECT_EQ(row.updates_combo->currentIndex(), 0);
        EXPECT_EQ(row.has_newer_bundle(), c.newer) << c.installed;
        EXPECT_FALSE(row.update_check->isChecked()) << "never ticked by itself";
        // With 3.0 installed the preselected newest entry is the installed one and the box is
        // disabled; in the other two cases there is something to tick.
        EXPECT_EQ(row.update_check->isEnabled(), c.installed != "3.0") << c.installed;
    }
}

TEST_F(RowsTest, TheUpdateButtonNamesWhatItWouldDo) {
    g_installed = "2.0";
    launcher::UpdateButtonedBundleRow row("sw_fake", nullptr, nullptr, nullptr, nullptr);
    row.set_bundle(bundle_of({"1.0", "2.0", "3.0"}));
    // Enabled exactly when the update runner would install something: "If newer" (the default)
    // only for the newer version, "Always" for every one, "Never" for none.
    struct Case {
        int index;
        QString text;
        int mode;
        bool enabled;
    };
    // With 2.0 installed, indexes 0, 1 and 2 are 3.0, 2.0 and 1.0, hence Update, Re-install and
    // Downgrade. Mode 1 is "If newer" and enables index 0 alone, mode 2 is "Always" and enables
    // all three, mode 0 is "Never". The text follows the index and is the same in every mode.
    const Case cases[] = {{0, "Update", 1, true},  {1, "Re-install", 1, false}, {2, "Downgrade", 1, false},
                          {0, "Update", 2, true},  {1, "Re-install", 2, true},  {2, "Downgrade", 2, true},
                          {0, "Update", 0, false}, {2, "Downgrade", 0, false}};
    auto store = frame::get_slug_storage();
    for (const auto& c : cases) {
        store->set("install_fake_sw_mode", c.mode);
        row.refresh();
        row.updates_combo->setCurrentIndex(c.index);
        EXPECT_EQ(row.update_button->text(), c.text) << c.index;
        EXPECT_EQ(row.update_button->isEnabled(), c.enabled) << c.index << " mode " << c.mode;
    }
    // The storage outlives the row, so the mode is removed to leave later tests with the default.
    store->remove("install_fake_sw_mode");
    // Without a bundle but with a download under way, the combo holds a single placeholder and
    // there is nothing to install. The flag is a plain field, so refresh() has to be called for it
    // to show.
    row.set_bundle(std::nullopt);
    row.downloading = true;
    row.refresh();
    EXPECT_EQ(items(row.updates_combo), QStringList{"Loading..."});
    EXPECT_FALSE(row.update_button->isEnabled());
}

TEST(PublishedVersions, TablesCentreTheirCellsAndSortVersionColumns) {
    launcher::VersionTable panels;
    launcher::add_panel_downloads(
        panels, "kestra16",
        R"([{"platform": "windows", "version": "1.2.0"}, {"platform": "windows", "version": "1.10.0"},
                                      {"platform": "mac", "version": "1.1.0"}, {"other": 1}])");
    // The name column is 20 wide and the others 8, with an odd spare space going to the right:
    // "mac" gets two spaces before and three after. Windows shows 1.10.0, although as text "1.2.0"
    // would sort higher, and the entry without a platform leaves no trace.
    EXPECT_EQ(launcher::format_version_table(panels), "        name        ,windows ,  mac   \n"
                                                      "      kestra16      , 1.10.0 , 1.1.0  \n");
    // The firmware list may be a literal with single quotes; it is read, never run.
    const auto firmware = launcher::firmware_table(
        "[{'hw_devices': [{'name': 'Kestra', 'hw_revs': ['2', '10']}], 'bundle_id': '7', 'x': None},"
        " {'hw_devices': [{'name': 'Kestra', 'hw_revs': ['2']}], 'bundle_id': '9'},"
        " {'hw_devices': [{'name': 'Orsa', 'hw_revs': ['1']}], 'bundle_id': '3'}]");
    // Columns are hardware revisions in numeric order; as text, 10 would come before 2. Kestra
    // revision 2 is listed in bundles 7 and 9 and shows 9, while a revision that a device lacks
    // leaves a blank cell.
    EXPECT_EQ(launcher::format_version_table(firmware), "        name        ,   1    ,   2    ,   10   \n"
                                                        "       Kestra       ,        ,   9    ,   7    \n"
                                                        "        Orsa        ,   3    ,        ,        \n");
    // A call expression is not a literal, so the reader throws instead of evaluating it.
    EXPECT_THROW(launcher::firmware_table("__import__('os').system('true')"), std::exception);
    // Valid JSON of the wrong shape throws as well: an object is not taken for an empty list.
    EXPECT_THROW(launcher::add_panel_downloads(panels, "x", "{\"not\": \"a list\"}"), std::exception);
}

} // namespace
