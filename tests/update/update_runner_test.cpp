// The update runner without a window: the policy's table of what is due, the order per system,
// the outcome of every component with its cause, the one installation slot, the stop between
// components, the check before firmware and what the online service is told.
#include "dev/remote_device.h"
#include "frame/persistent_storage.h"
#include "sw_bundle/install_history.h"
#include "sw_bundle/pending_firmware.h"
#include "sw_bundle/sw_control.h"
#include "update/firmware_gate.h"
#include "update/update_runner.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

namespace {

using Json = nlohmann::ordered_json;
using sw_bundle::InstallError;

// What a test sets here decides how every ScriptedComponent behaves, and log tells the test which
// installs were really entered. Lookups go by slug: one missing from installed counts as version
// 0, and one missing from both fails and throws installs successfully.
struct Script {
    std::map<std::string, std::string> installed; // slug -> version
    std::map<std::string, InstallError> fails;    // slug -> cause noted
    std::set<std::string> throws;                 // slugs whose installer raises
    std::vector<std::string> log;                 // slugs installed, in order
    std::function<void(const std::string&)> during;
};
// Components are built by make() and handed over inside bundles, so they reach the running test's
// script through this pointer. It owns nothing and is null between tests, so version_installed()
// and install() may only run inside a test of the fixture.
Script* g_script = nullptr;

class ScriptedComponent : public sw_bundle::SwControl {
public:
    ScriptedComponent() : SwControl("scripted", "versions") {}
    toolkit::version version_installed(dev::RemoteDevice*) override {
        const auto it = g_script->installed.find(slug_str.value_or(""));
        // A slug without an entry reports "0", so an offered "2.0.0" counts as newer and is due
        // without any further setup.
        return toolkit::version(it == g_script->installed.end() ? "0" : it->second);
    }
    bool requires_admin() override { return type == "driver_usb"; }
    // The steps run in a fixed order: the during hook, the log entry, a scripted exception, a
    // scripted failure, then success. A slug listed in both throws and fails therefore raises.
    bool install(dev::RemoteDevice*, sw_bundle::DriskUpdateI&) override {
        const std::string slug = slug_str.value_or("");
        if (g_script->during)
            g_script->during(slug);
        // Logged before the outcome is decided, so log holds attempts, including those that fail
        // or raise. A component that the runner skips never gets here.
        g_script->log.push_back(slug);
        if (g_script->throws.count(slug))
            throw frame::KolvraneError("installer crashed");
        if (const auto it = g_script->fails.find(slug); it != g_script->fails.end()) {
            // The false returned below carries no reason by itself. The code and words noted here
            // are what the tests later find in the component's outcome and in the history record.
            note_failure(it->second, "scripted failure");
            return false;
        }
        return true;
    }
};

// The fields go in through load_description(), which sets the slug that the scripted methods look
// up. The scripted install() reads neither url nor hash_sha512, so it downloads and verifies
// nothing.
std::unique_ptr<sw_bundle::SwControl> make(const std::string& slug, const std::string& version) {
    auto c = std::make_unique<ScriptedComponent>();
    c->load_description(Json{{"name", slug + " name"},
                             {"slug", slug},
                             {"version", version},
                             {"url", "https://127.0.0.1/x"},
                             {"hash_sha512", "00"},
                             {"changes", ""}});
    return c;
}

// Builds a bundle with a single version, 1.0.0, whatever versions the parts carry. An empty parts
// list gives a version without components, which is enough for the tests of selection keys.
sw_bundle::BundleOfVersions bundle_of(const std::string& slug,
                                      const std::vector<std::pair<std::string, std::string>>& parts) {
    // "versions" is left empty here and the one version is appended by hand below, so that its
    // components are ScriptedComponent objects.
    auto bundle = sw_bundle::BundleOfVersions::from_data(Json{{"slug_str", slug},
                                                              {"name", slug},
                                                              {"description", slug + " software"},
                                                              {"versions", Json::array()},
                                                              {"changelist", ""}});
    sw_bundle::BundleOfComponents version(toolkit::version("1.0.0"), Json::array());
    for (const auto& [s, v] : parts)
        version.components.push_back(make(s, v));
    bundle.versions.push_back(std::move(version));
    return bundle;
}

class Lines : public sw_bundle::DriskUpdateI {
public:
    void start_progress() override {}
    void set_progress(int) override {}
    void set_progress_label(const std::string&) override {}
    void show_info(const std::string& info) override { lines.push_back(info); }
    // Compares whole lines, markup and leading spaces included. Part of a line does not match, so
    // expected texts must be spelled exactly as shown.
    bool has(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::vector<std::string> lines;
};

// GoogleTest builds a new fixture for each test, so script, lines and confirmed start empty.
// Within one test they accumulate over several runs, which is why tests clear them between steps.
class UpdateRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_script = &script;
        // The history lives in storage outside the fixture, so earlier records would otherwise
        // survive into this test and upset its exact record count.
        history()->remove("records");
    }
    void TearDown() override { g_script = nullptr; }
    // Opens the storage at the path InstallHistory::launcher() itself gives, so a removal here
    // acts on the same records the tests read back through that class.
    static frame::Storage history() {
        return frame::get_storage(sw_bundle::InstallHistory::launcher().path());
    }

    // The system is a parameter with a fixed default, so the install order does not depend on the
    // machine running the tests. Types without an entry in modes fall back to kIfNewer.
    update::UpdateRunner runner(std::map<std::string, int> modes = {},
                                platform::Os os = platform::Os::Windows) {
        update::RunnerServices s;
        s.policy = update::InstallPolicy::fixed(std::move(modes), update::kIfNewer, os);
        // No serial number ever resolves to a device here, which is what the missing device case
        // relies on.
        s.find_device = [](const std::string&) { return nullptr; };
        // The callback captures the fixture, so a runner made here must not outlive the test.
        s.confirm_install = [this](const std::string& slug, const std::string& version,
                                   const dev::RemoteDevice*) { confirmed.push_back(slug + " " + version); };
        return update::UpdateRunner(std::move(s));
    }

    Script script;
    Lines lines;
    std::vector<std::string> confirmed;
};

} // namespace

TEST_F(UpdateRunnerTest, WhatIsDueFollowsTheModeAndTheInstalledVersion) {
    script.installed = {{"panel-kestra16", "1.1.0"}};
    struct Case {
        int mode; // -1: none stored
        std::string offered;
        bool due;
        std::string reason;
    };
    // Installed is 1.1.0 throughout. Mode 0 turns down even the newer 1.2.0, while mode 2 takes
    // both the older 1.0.0 and the equal 1.1.0, which the rows without a stored mode skip.
    const Case cases[] = {
        {-1, "1.2.0", true, ""},
        {-1, "1.1.0", false, "installed version is current"},
        {-1, "1.0.0", false, "installed version 1.1.0 is newer"},
        {0, "1.2.0", false, "install mode is \"Never\""},
        {2, "1.0.0", true, ""},
        {2, "1.1.0", true, ""},
        {7, "1.2.0", true, ""}, // out of range: "If newer"
        {7, "1.1.0", false, "installed version is current"},
    };
    for (const auto& c : cases) {
        std::map<std::string, int> modes;
        // For -1 the map stays empty, so the policy's default decides. The key is the type
        // "panel", not the full slug "panel-kestra16".
        if (c.mode >= 0)
            modes["panel"] = c.mode;
        const auto policy = update::InstallPolicy::fixed(modes, update::kIfNewer);
        auto component = make("panel-kestra16", c.offered);
        const auto decision = update::decide(*component, nullptr, policy);
        EXPECT_EQ(decision.install, c.due) << c.mode << " " << c.offered;
        EXPECT_EQ(decision.skip_reason, c.reason) << c.mode << " " << c.offered;
    }
    // The manager server always is, whatever its mode.
    auto server = make("managerserver", "0.1");
    // Both the stored mode and the default are 0 here, so neither can be what makes the component
    // due.
    EXPECT_TRUE(update::should_be_installed(*server, nullptr,
                                            update::InstallPolicy::fixed({{"managerserver", 0}}, 0)));
    // The stored modes: "install_<type>_mode", read at each decision.
    auto store =
        frame::get_storage((std::filesystem::path(std::getenv("KOLVRANE_DATA_DIR")) / "modes.json").string());
    const auto stored = update::InstallPolicy::from_store(store);
    // With no usable mode stored, the answer is 1. The same policy object then follows each change
    // to the store, and a string in place of a number brings it back to 1.
    EXPECT_EQ(stored.mode_of("panel"), 1);
    store->set("install_panel_mode", 0);
    EXPECT_EQ(stored.mode_of("panel"), 0);
    store->set("install_panel_mode", "x");
    EXPECT_EQ(stored.mode_of("panel"), 1);
}

TEST_F(UpdateRunnerTest, OrderPerSystemSkippedLinesOutcomesAndConfirmation) {
    // Both systems get the same parts in the order driver, panel, firmware. Windows moves the
    // driver to the end and macOS keeps it first; the panel comes before the firmware on both.
    const std::vector<std::pair<platform::Os, std::vector<std::string>>> orders = {
        {platform::Os::Windows, {"panel-kestra16", "firmware-kestra16", "driver_usb-kestra16"}},
        {platform::Os::MacOS, {"driver_usb-kestra16", "panel-kestra16", "firmware-kestra16"}},
    };
    for (const auto& [os, expected] : orders) {
        // The script outlives each pass of the loop, so without this the second system's log would
        // begin with the first one's slugs.
        script.log.clear();
        auto bundle = bundle_of(
            "kestra16",
            {{"driver_usb-kestra16", "2.0.0"}, {"panel-kestra16", "2.0.0"}, {"firmware-kestra16", "2.0.0"}});
        const auto result = runner({}, os).install_bundle(bundle, nullptr, lines);
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(script.log, expected);
    }

    // One fails with its cause, one raises, one is current: the bundle fails, each says why, the
    // history keeps the codes, and the service is told nothing.
    script.log.clear();
    lines.lines.clear();
    confirmed.clear();
    history()->remove("records");
    script.installed = {{"panel-kestra16", "2.0.0"}};
    script.fails = {{"firmware-kestra16", InstallError::DigestMismatch}};
    script.throws = {"driver_usb-kestra16"};
    // The parts are listed in the order Windows installs them, so indexes 0, 1 and 2 below mean
    // panel, firmware and driver.
    auto bundle = bundle_of(
        "kestra16",
        {{"panel-kestra16", "2.0.0"}, {"firmware-kestra16", "2.0.0"}, {"driver_usb-kestra16", "2.0.0"}});
    const auto result = runner().install_bundle(bundle, nullptr, lines);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(confirmed.empty());
    ASSERT_EQ(result.components.size(), 3u);
    EXPECT_TRUE(result.components[0].skipped);
    EXPECT_EQ(result.components[1].outcome.code, InstallError::DigestMismatch);
    // The exception does not leave install_bundle(): it becomes an outcome with the code Unknown
    // and the exception's own text. The firmware's failure before it did not keep the driver from
    // being tried.
    EXPECT_EQ(result.components[2].outcome.code, InstallError::Unknown);
    EXPECT_EQ(result.components[2].outcome.message, "installer crashed");
    EXPECT_TRUE(lines.has("<b>panel-kestra16 name</b>: Skipped: installed version is current"));
    EXPECT_TRUE(lines.has("<b>firmware-kestra16 name</b>: FAILED"));
    EXPECT_TRUE(lines.has(update::cause_line(result.components[1].outcome)));
    // What to do, then what happened in the component's own words.
    EXPECT_TRUE(lines.has("&nbsp;&nbsp;&nbsp;" + sw_bundle::cause_text(InstallError::DigestMismatch) +
                          "<br>&nbsp;&nbsp;&nbsp;(scripted failure)"));
    EXPECT_TRUE(lines.has(" <br>Some components failed."));
    const auto records = sw_bundle::InstallHistory::launcher().records();
    // A skipped component gets a record too, hence three. Newest first reverses the install order:
    // the driver is at 0, the firmware at 1 and the skipped panel at 2.
    ASSERT_EQ(records.size(), 3u); // newest first
    EXPECT_EQ(records[0].code, "unknown");
    EXPECT_EQ(records[1].code, "digest_mismatch");
    EXPECT_EQ(records[1].error, "scripted failure");
    EXPECT_EQ(records[2].result, sw_bundle::kResultSkipped);

    // Nothing due: no failure, and nothing to confirm. Something installed: confirmed once.
    script.fails.clear();
    script.throws.clear();
    // The script still reports this panel as 2.0.0, the version offered, so nothing is due. The
    // result is then ok but not installed, and callers have to tell the two apart.
    auto current = bundle_of("kestra16", {{"panel-kestra16", "2.0.0"}});
    const auto none = runner().install_bundle(current, nullptr, lines);
    EXPECT_TRUE(none.ok);
    EXPECT_FALSE(none.installed);
    auto newer = bundle_of("pellin16", {{"panel-pellin16", "1.0.0"}});
    EXPECT_TRUE(runner().install_bundle(newer, nullptr, lines).installed);
    // The list was last cleared before the failing run, so a single entry also shows that neither
    // that run nor the one with nothing due confirmed anything.
    EXPECT_EQ(confirmed, std::vector<std::string>{"pellin16 1.0.0"});
}

TEST_F(UpdateRunnerTest, OneInstallationAtATimeAStopBetweenComponentsAndMissingDevices) {
    // A second run while one holds the slot is refused with what is running, and installs nothing.
    {
        // The lease holds the slot until the end of this block. The runner has to take the same
        // slot, so its run is refused with the words given here.
        auto lease = update::try_begin_installation("Adding drivers");
        ASSERT_TRUE(lease);
        update::Selection selection;
        selection.emplace_back("999123", bundle_of("kestra16", {{"panel-kestra16", "2.0.0"}}));
        const auto result = runner().run(selection, lines);
        EXPECT_EQ(result.refused, std::optional<std::string>("Adding drivers"));
        EXPECT_TRUE(script.log.empty());
        EXPECT_TRUE(lines.has("Adding drivers is running. Try again when it has finished."));
        std::string running;
        EXPECT_FALSE(update::try_begin_installation("another", &running));
        EXPECT_EQ(running, "Adding drivers");
    }
    // Leaving the block destroyed the lease and freed the slot; the runs below depend on that.
    EXPECT_FALSE(update::installation_running());

    // A stop during the first component: it finishes, the rest are not installed.
    std::stop_source stop;
    // The request arrives while the first component is inside install(), so that component still
    // completes and the stop takes effect before the next one.
    script.during = [&](const std::string&) { stop.request_stop(); };
    update::Selection selection;
    selection.emplace_back(
        "999123", bundle_of("kestra16", {{"panel-kestra16", "2.0.0"}, {"flashsoft-kestra16", "2.0.0"}}));
    selection.emplace_back("999124", bundle_of("pellin16", {{"panel-pellin16", "2.0.0"}}));
    const auto stopped = runner().run(selection, lines, stop.get_token());
    EXPECT_EQ(script.log, std::vector<std::string>{"panel-kestra16"});
    // The bundle under way is reported, with its remaining component marked Stopped. The second
    // entry was never begun and has no result at all, so fewer bundles than selected is a normal
    // outcome of a stop.
    ASSERT_EQ(stopped.bundles.size(), 1u);
    EXPECT_EQ(stopped.bundles[0].components[1].outcome.code, InstallError::Stopped);
    EXPECT_FALSE(stopped.all_ok());
    // The hook refers to the local stop source and would request a stop again in any later run.
    script.during = {};

    // A device that is not found is reported, skipped and no failure.
    lines.lines.clear();
    update::Selection for_device;
    // Thirteen digits make this key a serial number, so the runner looks for a device. The shorter
    // 999 keys above carry no serial, and their bundles ran without one.
    for_device.emplace_back("2100000000015", bundle_of("kestra16", {{"panel-kestra16", "3.0.0"}}));
    ASSERT_TRUE(for_device[0].serial);
    const auto missing = runner().run(for_device, lines);
    // all_ok() holds although nothing was updated, so it does not prove that an installation took
    // place; successes() being empty shows the difference.
    EXPECT_TRUE(missing.all_ok());
    EXPECT_TRUE(missing.successes().empty());
    EXPECT_TRUE(lines.has("Could not update 2100000000015<br>Device not found"));
}

TEST_F(UpdateRunnerTest, AFirmwareUpdateAgreedToIsKeptForTheDeviceOnlyWhenItDidNotAnswer) {
    net::ServiceInfo info;
    info.ip = "127.0.0.1";
    info.port = 1;
    info.uuid = "u1";
    info.name = "dev";
    info.type = net::CONTROL_SERVICE_TYPE;
    info.properties = {{"serial_number", "2100000000015"},
                       {"mode", "app"},
                       {"device_name", "Test device"},
                       {"hardware_version", "1.0"},
                       {"firmware_version", "1.0.0"},
                       {"connection_type", "usb"},
                       {"vendor_id", "0x4b4c"},
                       {"product_id", "0xa2c0"}};
    dev::RemoteDevice device(info); // never connected
    // This is the launcher's own store, not a member of the fixture, so the test clears this
    // serial before each case and again at the end.
    auto pending = sw_bundle::PendingFirmwareStore::launcher();
    struct Case {
        const char* name;
        std::optional<std::string> blocked;
        bool kept;
    };
    // The gate passes back only a text. The two blocked cases differ in nothing else, so this
    // exact wording is what gets the update kept; a changed wording must stay the same on both
    // sides.
    const std::string silent = update::answer_check("2100000000015", false).text;
    for (const Case& c : {Case{"it did not answer", silent, true},
                          Case{"a panel holds it", update::panel_check("2100000000015", true).text, false},
                          Case{"it was written", std::nullopt, false}}) {
        SCOPED_TRACE(c.name);
        pending.clear("2100000000015");
        update::RunnerServices s;
        s.policy = update::InstallPolicy::fixed({}, update::kIfNewer, platform::Os::Windows);
        // An empty optional lets the installation go on, and a text blocks it. The lambda refers
        // to the loop's case, so it is only valid during this pass.
        s.firmware_gate = [&](const std::string&, dev::RemoteDevice&) { return c.blocked; };
        auto bundle = bundle_of("kestra16", {{"firmware-kestra16", "2.0.0"}});
        // The scripted installer ends as a real one does: a written firmware clears its record.
        script.during = [&](const std::string&) { pending.clear("2100000000015"); };
        update::UpdateRunner(std::move(s)).install_bundle(bundle, &device, lines);
        const auto record = pending.get("2100000000015");
        EXPECT_EQ(record.has_value(), c.kept);
        if (record) {
            // The kept record is in the download phase and names the version and slug that were
            // offered, as no write had begun.
            EXPECT_EQ(record->phase, sw_bundle::PendingFirmware::kPhaseDownload);
            EXPECT_EQ(record->version, "2.0.0");
            EXPECT_EQ(record->slug, "firmware-kestra16");
        }
    }
    // A write cut off earlier keeps its record (and file) whatever the checks say.
    sw_bundle::PendingFirmware cut{"2100000000015", "firmware-kestra16", "1.5.0", "/v/f.zip", "ab", "t"};
    pending.put(cut);
    update::RunnerServices s;
    s.policy = update::InstallPolicy::fixed({}, update::kIfNewer, platform::Os::Windows);
    s.firmware_gate = [&](const std::string&, dev::RemoteDevice&) {
        // In the loop above this same answer left no record. Here one already exists, and the
        // blocked run must neither remove it nor replace it with the offered 2.0.0.
        return std::optional<std::string>(update::panel_check("2100000000015", true).text);
    };
    auto bundle = bundle_of("kestra16", {{"firmware-kestra16", "2.0.0"}});
    update::UpdateRunner(std::move(s)).install_bundle(bundle, &device, lines);
    // The during hook from the loop is still set and would clear the record, so its survival also
    // shows that the installer was never entered.
    ASSERT_TRUE(pending.get("2100000000015"));
    EXPECT_EQ(pending.get("2100000000015")->phase, sw_bundle::PendingFirmware::kPhaseWrite);
    EXPECT_EQ(pending.get("2100000000015")->version, "1.5.0");
    pending.clear("2100000000015");
    script.during = {};
}

TEST_F(UpdateRunnerTest, KeysAndTheStoredFormOfASelection) {
    update::Selection taken;
    // The selection is passed in so that the new key can avoid those already taken. The first key
    // is added before the second is asked for, and so the two must differ.
    const std::string a = update::no_device_key(taken);
    taken.push_back(update::SelectionEntry::without_device(a, bundle_of("x", {})));
    const std::string b = update::no_device_key(taken);
    EXPECT_NE(a, b);
    for (const auto& key : {a, b}) {
        // Serial numbers have 13 characters, so a key for an entry without a device must have
        // another length or it could be taken for one.
        EXPECT_NE(key.size(), 13u);
        EXPECT_EQ(key.rfind("999", 0), 0u);
        EXPECT_FALSE(update::SelectionEntry(key, bundle_of("x", {})).serial);
    }
    EXPECT_TRUE(update::SelectionEntry("2100000000015", bundle_of("x", {})).serial);
    // This key has 13 characters as well, but its last is not a digit, so length alone does not
    // make a serial number.
    EXPECT_FALSE(update::SelectionEntry("210000000001x", bundle_of("x", {})).serial);
    EXPECT_FALSE(update::SelectionEntry(update::kServerKey, bundle_of("x", {})).serial);
    const Json stored = update::selection_data(taken);
    // The stored form is an object indexed by the entry's key, with the bundle's data beneath it,
    // so two entries sharing a key could not both be kept.
    ASSERT_TRUE(stored.contains(a));
    EXPECT_EQ(stored[a]["slug_str"], "x");
}
