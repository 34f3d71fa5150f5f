// kolvrane-cli run as a program against the device-manager-server and online-service simulators
// on loopback: lists and marks, a firmware and control-panel update, the rights it refuses to
// ask for, the one installation at a time across processes, usage errors and their statuses.
#include "control/panel.h"
#include "frame/locations.h"
#include "frame/persistent_storage.h"
#include "frame/settings.h"
#include "sim_firmware_bundle.h"
#include "support/devsim_fixture.h"
#include "support/temp_dir.h"
#include "sw_bundle/install_history.h"
#include "update/installation_slot.h"
#include "vorn_simulator.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <filesystem>
#include <iostream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Runs the command line tool as a child process and judges it by exit status, by its JSON or text
// output, and by what it leaves on disk and in the simulators. The fixture sets up the service
// with its own catalogue and writes a settings file, whose path reaches the child through
// SETTINGSKIT_MODULE. cli() launches and collects in one call; start() and finish() are used apart
// where a test must act while the tool runs. Unless a test gives the child a data folder of its
// own, both processes share one, so a test can prepare stores beforehand and read versions and
// history afterwards.
const std::string kKestra = "2100000000015";
const std::string kPellin = "4100000000017";

// Byte k is k * 7 + seed modulo 256, so each run gets the same content: payload(700, 1) starts 1,
// 8, 15, reaches 253 at index 36 and wraps to 4 at index 37.
std::vector<std::uint8_t> payload(std::size_t count, unsigned seed) {
    std::vector<std::uint8_t> out(count);
    for (std::size_t k = 0; k < count; ++k)
        out[k] = static_cast<std::uint8_t>(k * 7 + seed);
    return out;
}

// One component entry of a catalogue version. `file` is relative to the folder handed to
// set_catalog(), so it has to match a name that make_catalog() creates there.
Json component(const std::string& name, const std::string& slug, const std::string& version,
               const std::string& file) {
    return Json{{"name", name}, {"slug", slug}, {"version", version}, {"file", file}, {"changes", "Notes"}};
}

// What one finished run left behind. The status stays -1 for a run that did not exit normally,
// which none of the expected statuses equals.
struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
    // Throws when standard output is anything but one JSON document, so a test that calls it also
    // checks that progress text stays out of that stream.
    Json json() const { return Json::parse(out); }
};

class CliTest : public ::testing::Test, public testsupport::DevsimHarness {
protected:
    // The order matters: the simulator must exist before make_catalog() hands it the catalogue,
    // and the settings come last because they hold its address and CA file.
    void SetUp() override {
        // The data folder is the test program's, shared with the tool: what an earlier test
        // installed goes.
        std::error_code ec;
        // With the error code, a data folder that does not exist yet gives an empty loop instead
        // of an exception.
        for (const auto& entry : fs::directory_iterator(frame::locations().kolvrane_folder, ec))
            if (entry.path().filename() != "tmp" && entry.path().filename() != "logs")
                fs::remove_all(entry.path(), ec);
        start_browser();
        vornsim::SimOptions options;
        // The client credentials are the shipped catalogue's, which the tool reads, as in the demo.
        auto shipped = [](const char* name) {
            std::string text =
                testsupport::read_file(fs::path(KOLVRANE_SOURCE_DIR "/resources/variables") / name);
            // Strips line ends and the closing quote from the back, in whatever order they come:
            // 'abc' plus a newline becomes 'abc without its last quote, and the return below drops
            // the first one. Unquoted text passes through whole.
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '\''))
                text.pop_back();
            return text.substr(text.rfind('\'', 0) == 0 ? 1 : 0); // stored as a quoted literal
        };
        options.client_id = shipped("VORN_CLIENT_ID");
        options.client_secret = shipped("VORN_CLIENT_SECRET");
        options.catalog_dir = KOLVRANE_SOURCE_DIR "/tools/vornsim/demo";
        vorn_sim = std::make_unique<vornsim::VornSimulator>(options);
        make_catalog();
        // The history and the main store of the test's data folder are the tool's too.
        frame::get_storage(sw_bundle::InstallHistory::launcher().path())->remove("records");
        write_settings(settings_file, vorn_sim->url());
    }
    void TearDown() override {
        stop_all();
        vorn_sim.reset();
    }

    // Writes the files and the catalogue that the expected marks rest on. Of the three kestra16
    // versions only 1.1.0 brings firmware (2.5.0); 0.9.0 and 1.0.0 hold a panel alone.
    // sw_harrowverb has no device code and is listed under "this computer" rather than under a
    // serial number.
    void make_catalog() {
        const fs::path base = scratch.path() / "catalog";
        fs::create_directories(base);
        devsim::write_firmware_bundle((base / "kestra16-2.5.0.zip").string(), "2.5.0",
                                      {{"cpu.bin", 0, 12, payload(700, 1), std::nullopt, std::nullopt}});
        for (const char* panel : {"panel-0.9", "panel-1.0", "panel-1.1", "harrowverb"}) {
            // A panel is offered as a folder with a `panel` script in it, whereas the firmware is
            // a single archive file.
            fs::create_directories(base / panel);
            testsupport::write_file(base / panel / "panel", "#!/bin/sh\n");
        }
        // Builds one bundle version. An empty `fw` leaves the firmware component out altogether,
        // so version("1.0.0", "panel-1.0", "", "") has exactly one component.
        auto version = [](const std::string& v, const std::string& panel, const std::string& fw,
                          const std::string& fw_file) {
            Json components = Json::array({component("Kestra 16 Control Panel", "panel-kestra16", v, panel)});
            if (!fw.empty())
                components.push_back(component("Kestra 16 Firmware", "firmware-kestra16", fw, fw_file));
            return Json{{"version", v}, {"components", components}};
        };
        Json catalog{
            {"bundles",
             {{"kestra16",
               {{"name", "Kolvrane Kestra 16"},
                {"description", "Kestra 16 software"},
                {"device_code", "210"},
                {"versions",
                 Json::array({version("0.9.0", "panel-0.9", "", ""), version("1.0.0", "panel-1.0", "", ""),
                              version("1.1.0", "panel-1.1", "2.5.0", "kestra16-2.5.0.zip")})}}},
              {"sw_harrowverb",
               {{"name", "Harrowverb"},
                {"description", "Harrowverb plug-in"},
                {"versions",
                 Json::array({Json{{"version", "2.0.0"},
                                   {"components", Json::array({component("Harrowverb", "effects-harrowverb",
                                                                         "2.0.0", "harrowverb")})}}})}}}}}};
        vorn_sim->set_catalog(catalog, base.string());
    }

    // Points the tool at loopback only. `service` is a parameter so that a test can name an
    // address where nothing answers while the CA file still comes from the running simulator. The
    // process id in SINGLE_INSTANCE_MARK keeps test programs that run side by side from sharing a
    // mark.
    void write_settings(const fs::path& file, const std::string& service) {
        Json s{{"NET_INTERFACES", {"lo"}},
               {"VORN_UM_SERVER", service},
               {"VORN_DFM_SERVER", service},
               {"VORN_CA_FILE", vorn_sim->ca_file()},
               {"DOWNLOAD_CA_FILE", vorn_sim->ca_file()},
               {"INTERNET_CHECK_HOST", "127.0.0.1"},
               {"DOWNLOAD_STATISTICS_SERVER", "http://127.0.0.1:9/s"},
               {"SINGLE_INSTANCE_MARK", "_KOL_CLI_TEST_" + std::to_string(::getpid())},
               {"BEACON_PORT", beacon_port()}};
        testsupport::write_file(file, s.dump());
    }

    // Starts from the test program's own environment, so whatever is set there reaches the tool
    // too; only the settings path is added or replaced.
    QProcessEnvironment env(const fs::path& settings) const {
        auto e = QProcessEnvironment::systemEnvironment();
        e.insert("SETTINGSKIT_MODULE", QString::fromStdString(settings.string()));
        return e;
    }

    // Launches without waiting for the end, for tests that write to standard input or watch the
    // tool at work; finish() must follow. A failed ASSERT leaves only this helper: the failure is
    // recorded, but the calling test goes on.
    void start(QProcess& p, const std::vector<std::string>& args, const fs::path& settings) {
        QStringList list;
        for (const auto& a : args)
            list << QString::fromStdString(a);
        p.setProcessEnvironment(env(settings));
        p.setWorkingDirectory(QString::fromStdString(scratch.str()));
        p.start(KOLVRANE_CLI_EXE, list);
        ASSERT_TRUE(p.waitForStarted(10000));
    }
    // Waits up to 100 seconds and then reads both streams. The wait is an EXPECT because a fatal
    // assertion cannot be used in a function that returns a value; after a timeout the output so
    // far is still returned and can appear in the failure messages.
    static CliRun finish(QProcess& p) {
        CliRun r;
        EXPECT_TRUE(p.waitForFinished(100000));
        // An exit code means something only after a normal exit, so a crash is reported as -1.
        r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = p.readAllStandardOutput().toStdString();
        r.err = p.readAllStandardError().toStdString();
        return r;
    }
    // Blocks until the tool has ended, so each call is a complete process of its own and state
    // passes from one call to the next only through files, the simulators or the devices.
    CliRun cli(const std::vector<std::string>& args) { return cli_with(args, settings_file); }
    CliRun cli_with(const std::vector<std::string>& args, const fs::path& settings) {
        QProcess p;
        start(p, args, settings);
        return finish(p);
    }

    /// Both demo devices, the Kestra with the firmware before the offered one.
    void start_devices() {
        auto kestra = device_config(kKestra);
        // Below the 2.5.0 of bundle version 1.1.0, which is what makes a firmware update due.
        kestra.firmware_version = "2.4.0";
        start_sim({kestra, device_config(kPellin)}, true);
        ASSERT_TRUE(announcement(kKestra) && announcement(kPellin));
    }

    std::unique_ptr<vornsim::VornSimulator> vorn_sim;
    // Must stay declared before settings_file, whose initializer uses its path; members are
    // initialized in declaration order.
    testsupport::TempDir scratch;
    fs::path settings_file = scratch.path() / "settings.json";
};

// One prepared state seen through three commands: the Kestra has a stored name and an installed
// panel, the Pellin has neither.
TEST_F(CliTest, ListsDevicesServersAndOffersWithTheWindowsMarks) {
    start_devices();
    // The user's name of the Kestra, from the main store.
    auto store = frame::get_slug_storage();
    store->set(kKestra, Json{{"name", "Stage left"}, {"autorun", false}});
    fs::create_directories(frame::get_panel_base_path());
    // The tool is a separate process and reads the store from disk, so the name has to be written
    // out before the first run.
    ASSERT_TRUE(store->sync());
    // Panel 1.0.0 installed: with the device's firmware, the bundle's 1.0.0 is what is installed.
    const fs::path folder = control::Panel(kKestra).version_folder(toolkit::version("1.0.0"));
    fs::create_directories(folder);
    testsupport::write_file(folder / "panel", "#!/bin/sh\n");

    const CliRun devices = cli({"devices", "--json", "--listen", "1.5"});
    ASSERT_EQ(devices.status, 0) << devices.err;
    const Json listed = devices.json();
    EXPECT_EQ(listed["command"], "devices");
    EXPECT_EQ(listed["status"], 0);
    // Keyed by serial number because the order of the devices is not part of what is checked.
    std::map<std::string, Json> by_serial;
    for (const auto& d : listed["devices"])
        by_serial[d["serial"].get<std::string>()] = d;
    ASSERT_EQ(by_serial.size(), 2u) << devices.out;
    EXPECT_EQ(by_serial[kKestra]["type"], "Kolvrane Kestra 16");
    EXPECT_EQ(by_serial[kKestra]["name"], "Stage left");
    EXPECT_EQ(by_serial[kKestra]["mode"], "app");
    EXPECT_EQ(by_serial[kKestra]["firmware"], "2.4.0");
    EXPECT_EQ(by_serial[kKestra]["panel_version"], "1.0.0");
    EXPECT_EQ(by_serial[kKestra]["local"], true);
    EXPECT_EQ(by_serial[kKestra]["server"]["ip"], "127.0.0.1");
    // With no stored name the serial number takes its place, and with no panel installed the
    // version is null rather than an empty string.
    EXPECT_EQ(by_serial[kPellin]["name"], kPellin);
    EXPECT_EQ(by_serial[kPellin]["panel_version"], nullptr);

    const CliRun servers = cli({"servers", "--json", "--listen", "1.5"});
    ASSERT_EQ(servers.status, 0) << servers.err;
    ASSERT_FALSE(servers.json()["servers"].empty()) << servers.out;
    EXPECT_EQ(servers.json()["servers"][0]["admin"], "reachable");

    // Naming a serial number narrows the answer to that device's bundle: one offer, without
    // sw_harrowverb.
    const CliRun offers = cli({"offers", kKestra, "--json"});
    ASSERT_EQ(offers.status, 0) << offers.err;
    const Json offered = offers.json();
    ASSERT_EQ(offered["offers"].size(), 1u) << offers.out;
    const Json& kestra = offered["offers"][0];
    EXPECT_EQ(kestra["device"], kKestra);
    EXPECT_EQ(kestra["slug"], "kestra16");
    EXPECT_EQ(kestra["installed"], "1.0.0");
    EXPECT_EQ(kestra["latest"], "1.1.0");
    EXPECT_EQ(kestra["mark"], "new");
    EXPECT_EQ(kestra["due"], true);
    std::vector<std::pair<std::string, std::string>> marks;
    for (const auto& v : kestra["versions"])
        marks.emplace_back(v["version"], v["mark"]);
    // Compared as a list, so the order counts as well: newest first, although the catalogue lists
    // 0.9.0 first. With 1.0.0 installed, 1.1.0 is new and 0.9.0 is old.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"1.1.0", "new"}, {"1.0.0", "current"}, {"0.9.0", "old"}};
    EXPECT_EQ(marks, expected);

    // Without serial numbers: the computer's bundles and every device's, in words.
    const CliRun all = cli({"offers", "--listen", "1.5"});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_NE(all.out.find("this computer  sw_harrowverb"), std::string::npos) << all.out;
    // Matches the padding between the columns too (serial, slug, installed, latest, mark), so a
    // changed column width fails here.
    EXPECT_NE(all.out.find(kKestra + "  kestra16              1.0.0      1.1.0     new"), std::string::npos)
        << all.out;
}

// Goes through a whole update in four steps: refused without --yes, carried out with it, nothing
// left on a second run, and both components found in the history.
TEST_F(CliTest, UpdatesTheFirmwareAndControlPanelOfADeviceOnlyWithYes) {
    start_devices();
    // Firmware is due: without --yes nothing is written.
    const CliRun asked = cli({"update", kKestra, "--json"});
    EXPECT_EQ(asked.status, 2) << asked.err;
    EXPECT_NE(asked.json()["error"].get<std::string>().find("--yes"), std::string::npos);
    EXPECT_TRUE(sw_bundle::InstallHistory::launcher().records().empty());

    const CliRun run = cli({"update", kKestra, "--yes", "--json"});
    std::cout << "---- kolvrane-cli update " << kKestra << " --yes --json ----\n"
              << run.err << run.out << "------------------------\n";
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    const Json result = run.json();
    ASSERT_EQ(result["results"].size(), 1u);
    const Json& bundle = result["results"][0];
    EXPECT_EQ(bundle["device"], kKestra);
    EXPECT_EQ(bundle["version"], "1.1.0");
    EXPECT_EQ(bundle["ok"], true);
    // Gathered by component type, so the check does not depend on the order in which firmware and
    // panel were installed.
    std::map<std::string, std::string> outcome;
    for (const auto& c : bundle["components"])
        outcome[c["type"].get<std::string>()] = c["result"];
    EXPECT_EQ(outcome,
              (std::map<std::string, std::string>{{"firmware", "installed"}, {"panel", "installed"}}));
    // Progress went to standard error, one line per component to standard output (not in JSON mode).
    EXPECT_NE(run.err.find("Kestra 16 Firmware: SUCCESS"), std::string::npos) << run.err;

    // Polled rather than read once, since the simulated device may report the new version only
    // after the tool has exited. The report to the online service below is awaited in the same
    // way.
    EXPECT_TRUE(
        testsupport::wait_until([&] { return sim->device(kKestra).firmware_version() == "2.5.0"; }, 10));
    EXPECT_EQ(control::Panel(kKestra).version_installed(), toolkit::version("1.1.0"));
    ASSERT_TRUE(testsupport::wait_until([&] { return vorn_sim->installs().size() == 1; }, 10));
    EXPECT_EQ(vorn_sim->installs().front()["bundle_slug"], "kestra16");
    EXPECT_EQ(vorn_sim->installs().front()["device_sn"], kKestra);

    // Everything current now: a second run has nothing to do, and says so in its status.
    ASSERT_TRUE(announcement(kKestra));
    const CliRun again = cli({"update", "--all", "--yes"});
    EXPECT_EQ(again.status, 3) << again.err << again.out;
    EXPECT_NE(again.out.find("nothing to do"), std::string::npos) << again.out;

    const CliRun history = cli({"history", "--device", kKestra, "--json"});
    ASSERT_EQ(history.status, 0);
    // One record per component: the single update to 1.1.0 leaves one for the firmware and one for
    // the panel.
    ASSERT_EQ(history.json()["records"].size(), 2u) << history.out;
    EXPECT_EQ(history.json()["records"][0]["result"], "success");
    // A start date in the far future filters out both records; the answer must still hold a
    // `records` list, only an empty one.
    EXPECT_TRUE(cli({"history", "--since", "2999-01-01", "--json"}).json()["records"].empty());
}

TEST_F(CliTest, RightsNeededEndWithStatusFourAndInstallNothing) {
    // Plug-ins need administrator rights. The tool runs unelevated (as nobody when the test is root).
    // Under /tmp itself: the test's own temporary folder is closed to other users.
    std::string pattern = "/tmp/kolvrane-cli-rights-XXXXXX";
    // mkdtemp() writes the final name over the X's in `pattern`, so `own` can be built from it
    // only after this call.
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    // Removes the folder in its destructor, so it also goes when an ASSERT leaves the test early.
    struct Own {
        fs::path dir;
        const fs::path& path() const { return dir; }
        std::string str() const { return dir.string(); }
        ~Own() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } own{pattern};
    // mkdtemp() creates the folder for its owner alone; a tool running as nobody could not enter
    // it or write its data there.
    fs::permissions(own.path(), fs::perms::all);
    fs::create_directories(own.path() / "data");
    fs::permissions(own.path() / "data", fs::perms::all);
    // The simulator's own CA file may lie where the other user cannot read it. The copy goes into
    // the opened folder, and both CA settings are turned to it below.
    fs::copy_file(vorn_sim->ca_file(), own.path() / "ca.pem");
    const fs::path settings = own.path() / "settings.json";
    write_settings(settings, vorn_sim->url());
    Json s = Json::parse(testsupport::read_file(settings));
    s["VORN_CA_FILE"] = s["DOWNLOAD_CA_FILE"] = (own.path() / "ca.pem").string();
    testsupport::write_file(settings, s.dump());
    QProcess p;
    auto e = env(settings);
    // Gives the tool a data folder it can write as the other user, which is also where the missing
    // history is checked at the end.
    e.insert("KOLVRANE_DATA_DIR", QString::fromStdString((own.path() / "data").string()));
    p.setProcessEnvironment(e);
    p.setWorkingDirectory(QString::fromStdString(own.str()));
    const QStringList args{"install", "sw_harrowverb", "--json", "--listen", "0.2"};
    // setpriv changes user and group, drops the supplementary groups and then becomes the tool in
    // the same process, so the exit status read below is the tool's own.
    if (::geteuid() == 0)
        p.start("setpriv",
                QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups", KOLVRANE_CLI_EXE} + args);
    else
        p.start(KOLVRANE_CLI_EXE, args);
    ASSERT_TRUE(p.waitForStarted(10000));
    const CliRun run = finish(p);
    ASSERT_EQ(run.status, 4) << run.err << run.out;
    const Json result = run.json();
    EXPECT_EQ(result["rights_needed"], Json::array({"Install Effects"}));
    EXPECT_TRUE(result["results"].empty());
    EXPECT_NE(run.err.find("administrator rights are needed"), std::string::npos);
    for (const auto& request : vorn_sim->requests()) // not even downloaded
        EXPECT_EQ(request.path.find("/software/effects"), std::string::npos) << request.path;
    EXPECT_FALSE(fs::exists(own.path() / "data/kolvranelauncher/install_history.json"));
}

// Tests the installation slot from both sides: first this process holds it and the tool is
// refused, then the tool holds it and this process is refused.
TEST_F(CliTest, OneInstallationAtATimeAcrossProcesses) {
    start_devices();
    // Another program installs: the tool refuses and says what runs.
    {
        // Held until the end of this block. If it lived longer, the tool's own installation
        // further down would be refused as well.
        auto lease = update::try_begin_installation("Adding drivers");
        ASSERT_TRUE(lease);
        const CliRun refused = cli({"install", "kestra16@1.0.0", "--json"});
        EXPECT_EQ(refused.status, 1) << refused.err;
        EXPECT_EQ(refused.json()["refused"], "Adding drivers");
        EXPECT_NE(refused.err.find("Adding drivers is running. Try again when it has finished."),
                  std::string::npos);
        // Version "0" stands for no panel installed: the refused run must not have put 1.0.0 in
        // place.
        EXPECT_EQ(control::Panel(kKestra).version_installed(), toolkit::version("0"));
    }
    // The tool installs: this process (as the window) is refused, with the tool's words.
    vorn_sim->set_delay(0.5);
    QProcess p;
    // Started without waiting, so the slot can be examined while the installation is going on; the
    // delay set on the service stretches that time.
    start(p, {"install", "kestra16@1.0.0", "--json"}, settings_file);
    std::optional<std::string> running;
    EXPECT_TRUE(
        testsupport::wait_until([&] { return (running = update::installation_running()).has_value(); }, 60));
    EXPECT_EQ(running, std::optional<std::string>("An update from kolvrane-cli"));
    std::string holder;
    // On refusal `holder` receives the description given by whoever has the slot, not the one
    // passed in here.
    EXPECT_FALSE(update::try_begin_installation("The update of Kestra 16 software", &holder));
    EXPECT_EQ(holder, "An update from kolvrane-cli");
    const CliRun done = finish(p);
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(control::Panel(kKestra).version_installed(), toolkit::version("1.0.0"));
    // Ended, the slot is free again for this process.
    EXPECT_FALSE(update::installation_running());
    EXPECT_TRUE(update::try_begin_installation("The update of Kestra 16 software"));
}

// Each command is a new process, so the login has to outlast the one that made it for whoami to
// find it, and logout has to remove it for the next one.
TEST_F(CliTest, AccountLoginFromStandardInputWhoamiAndLogout) {
    QProcess login;
    start(login, {"login", "demo", "--password-stdin", "--json"}, settings_file);
    login.write("demo-password\n");
    // Ends the tool's standard input, so that a read to the end of the stream returns instead of
    // waiting for more.
    login.closeWriteChannel();
    const CliRun in = finish(login);
    // Serves only the failure message: the path, status and fault of each request that reached the
    // simulator.
    std::string asked;
    for (const auto& r : vorn_sim->requests())
        asked += r.path + " " + std::to_string(r.status) + " " + r.fault + "\n";
    ASSERT_EQ(in.status, 0) << in.err << asked;
    EXPECT_EQ(in.json()["logged_in"], true);
    EXPECT_EQ(in.json()["username"], "demo");
    // The password must not be echoed in the answer.
    EXPECT_EQ(in.out.find("demo-password"), std::string::npos);
    EXPECT_EQ(cli({"whoami", "--json"}).json()["email"], "demo@kolvrane.example");
    EXPECT_EQ(cli({"logout", "--json"}).json()["logged_in"], false);
    EXPECT_EQ(cli({"whoami", "--json"}).json()["logged_in"], false);

    QProcess wrong;
    start(wrong, {"login", "demo", "--password-stdin"}, settings_file);
    wrong.write("nope\n");
    wrong.closeWriteChannel();
    // A refused login ends with 1, which keeps it apart from a usage error (2) and an unreachable
    // service (5).
    EXPECT_EQ(finish(wrong).status, 1);
}

TEST_F(CliTest, UsageErrorsAndAnUnreachableServiceHaveTheirStatuses) {
    // Covers a missing or unknown command, missing or conflicting targets, a malformed serial
    // number, date or timeout, a password given as an argument, options that do not belong to the
    // command, and the launcher as a bundle to install.
    const std::vector<std::vector<std::string>> usage{
        {},
        {"frobnicate"},
        {"install"},
        {"update"},
        {"update", "--all", kKestra},
        {"offers", "12345"},
        {"login", "studio", "--password", "s3cret"},
        {"history", "--since", "yesterday"},
        {"devices", "--timeout", "0"},
        {"devices", "--yes"},
        {"install", "kolvranelauncher"},
        {"install", "sw_harrowverb", "--device", kKestra},
    };
    for (auto args : usage) {
        // Put before the command, so that the empty case and the unknown command are asked for
        // JSON as well.
        args.insert(args.begin(), "--json");
        const CliRun run = cli(args);
        EXPECT_EQ(run.status, 2) << testing::PrintToString(args) << run.err;
        // Parsed without exceptions: output that is not JSON gives a discarded value, and the
        // assertion below can then show the text instead of ending in a parse error.
        const Json parsed = Json::parse(run.out, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << run.out;
        EXPECT_EQ(parsed["status"], 2);
        EXPECT_TRUE(parsed["error"].is_string());
    }
    // Nothing listens on the discard port: the online service is unreachable.
    const fs::path dead = scratch.path() / "dead.json";
    write_settings(dead, "https://127.0.0.1:9");
    const CliRun offers = cli_with({"offers", "--json", "--listen", "0.2", "--timeout", "2"}, dead);
    EXPECT_EQ(offers.status, 5) << offers.err;
    EXPECT_EQ(offers.json()["status"], 5);
}

} // namespace
