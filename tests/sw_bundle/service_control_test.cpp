/*
 * Checks how the server's service is installed, replaced, started, stopped and deleted on Windows
 * and macOS, without touching the real system. A fake runner records the command lines and
 * supplies the answers, so a test prepares answers, calls the control and then compares the
 * commands and their order. On Windows the waiting runs on a fake clock, which makes time limits
 * exact and instant. On macOS the plist files live in a temporary folder, and the tests also
 * examine their text and permissions.
 */
#include "frame/log.h"
#include "support/fake_command_runner.h"
#include "support/file_modes.h"
#include "support/settings_fixture.h"
#include "sw_bundle/service_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

using namespace sw_bundle;
using testsupport::FakeCommandRunner;
using testsupport::read_file;
using testsupport::write_file;
namespace fs = std::filesystem;

namespace {
// Both this and kStopped carry exit code 0, so the control has to tell them apart by the STATE
// line in the output.
const platform::CommandResult kRunning{
    true, 0, "SERVICE_NAME: Kolvrane-Manager-Service\n        STATE              : 4  RUNNING\n", ""};
const platform::CommandResult kStopped{true, 0, "        STATE              : 1  STOPPED\n", ""};
// What "sc query" answers for a service that is not installed. The tests also use it as the sign
// that a deletion has finished.
const platform::CommandResult kFailed{true, 1060, "[SC] OpenService FAILED 1060", ""};
} // namespace

// The folder holds only kolvrane_service.exe, so the install must first make
// KolvraneAudioServer.exe from it. The blank in "1.2 beta" makes the quotes in binPath= necessary:
// without them Windows could split the path there.
TEST(WindowsServiceControl, InstallFromAnOldFolderRegistersACopyAndQuotesThePath) {
    testsupport::FreshSettings s;
    testsupport::TempDir dir;
    write_file(dir / "servers/1.2 beta/kolvrane_service.exe", "binary");
    FakeCommandRunner runner;
    runner.script("sc query", kFailed); // nothing installed yet
    WindowsServiceControl control(runner, [](int) {});
    control.install_server_service((dir / "servers/1.2 beta").string(), true);

    const std::string exe = (dir / "servers/1.2 beta/KolvraneAudioServer.exe").string();
    EXPECT_EQ(read_file(exe), "binary");
    // The whole sequence is compared, so an added, dropped or moved command fails the test. The
    // firewall rules are deleted before they are added because netsh accepts several rules of one
    // name, and repeated installs would pile them up. With no service installed, neither "sc stop"
    // nor "sc delete" appears.
    const std::vector<std::string> expected = {
        "sc query Kolvrane-Manager-Service",
        "sc query Kolvrane-Manager-Service",
        "sc create Kolvrane-Manager-Service binPath= \"" + exe +
            "\" DisplayName= Kolvrane-Manager-Service start= auto",
        exe + " install",
        "sc sidtype Kolvrane-Manager-Service unrestricted",
        "netsh advfirewall firewall delete rule name=Kolvrane inbound rule",
        "netsh advfirewall firewall delete rule name=Kolvrane outbound rule",
        "netsh advfirewall firewall add rule name=Kolvrane inbound rule dir=in action=allow "
        "service=Kolvrane-Manager-Service description=Allow Kolvrane Manager incoming connections",
        "netsh advfirewall firewall add rule name=Kolvrane outbound rule dir=out action=allow "
        "service=Kolvrane-Manager-Service description=Allow Kolvrane Manager outgoing connections",
        "powercfg -change -disk-timeout-ac 0",
        "powercfg -change -disk-timeout-dc 0",
        "powercfg -change -standby-timeout-ac 0",
        "powercfg -change -standby-timeout-dc 0",
        "powercfg -change -hibernate-timeout-ac 0",
        "powercfg -change -hibernate-timeout-dc 0",
    };
    EXPECT_EQ(runner.commands, expected);
}

namespace {
// A clock that only the waits move.
struct FakeWait {
    // Seconds since the start of the fake clock. It moves by exactly what is slept, so a wait that
    // runs into its limit takes no real time.
    double now = 0.0;
    int sleeps = 0;
    // A limit of 10 seconds with a look every 0.5, which allows 20 sleeps. The functions hold a
    // pointer to this object, so it must outlive the control and stay where it is; assigning a
    // fresh value to it is fine.
    ServiceWait wait() {
        return {10.0, 0.5, [this] { return now; },
                [this](double s) {
                    now += s;
                    ++sleeps;
                }};
    }
};

// "sc query" answers in turn; the last one stays.
struct QueryAnswers {
    // Must not be empty: size() - 1 would wrap around and the index would run past the end.
    std::vector<platform::CommandResult> answers;
    // Counts the queries and may grow past the list; the index is capped at the last answer.
    std::size_t next = 0;
    // Declines everything but "sc query", so other commands do not use up an answer.
    std::optional<platform::CommandResult> operator()(const std::string& line) {
        if (line.rfind("sc query", 0) != 0)
            return std::nullopt;
        return answers[std::min(next++, answers.size() - 1)];
    }
};

const platform::CommandResult kStopPending{true, 0, "        STATE              : 3  STOP_PENDING\n", ""};
} // namespace

// Follows a replacement through eight queries. The first finds the service running and leads to
// "stop"; two see STOP_PENDING and the next sees it stopped. One more look precedes "delete", then
// two still find the service and the last one gets 1060, after which "create" may run. Creating
// earlier would meet a service still marked for deletion.
TEST(WindowsServiceControl, ReplacementWaitsForStopAndDeletion) {
    testsupport::FreshSettings s;
    testsupport::TempDir dir;
    write_file(dir / "2.0/KolvraneAudioServer.exe", "binary");
    FakeCommandRunner runner;
    FakeWait clock;
    WindowsServiceControl control(
        runner, [](int) {}, clock.wait());
    // Running; asked to stop it takes two more looks; deleted it lingers for two more.
    runner.respond =
        QueryAnswers{{kRunning, kStopPending, kStopPending, kStopped, kStopped, kStopped, kStopped, kFailed}};
    control.install_server_service((dir / "2.0").string(), true);
    // Reduces each "sc" line to its verb: in "sc query Kolvrane-Manager-Service" the second blank
    // is at 8, so five characters from 3 on give "query". Other programs' commands are left out.
    std::vector<std::string> sc;
    for (const auto& c : runner.commands)
        if (c.rfind("sc ", 0) == 0)
            sc.push_back(c.substr(3, c.find(' ', 3) - 3));
    EXPECT_EQ(sc, (std::vector<std::string>{"query", "stop", "query", "query", "query", "query", "delete",
                                            "query", "query", "query", "create", "sidtype"}));
    // Two sleeps while the stop is pending and two while the deleted service lingers; a look that
    // finds the awaited state costs none.
    EXPECT_EQ(clock.sleeps, 4);

    // A service that never goes stops the replacement, within the limit, before "sc create".
    runner.commands.clear();
    // Resets the clock in place; the control's wait functions still point to this same object.
    clock = {};
    // The stop succeeds at once, but the service is reported as stopped for good and never as
    // gone, so the wait after the deletion is the one that runs out.
    runner.respond = QueryAnswers{{kRunning, kStopped}};
    EXPECT_THROW(control.install_server_service((dir / "2.0").string(), true), ServiceControlError);
    EXPECT_FALSE(runner.ran("sc create"));
    // 20 sleeps of 0.5 make exactly 10.0; halves add up without rounding, so the test can ask for
    // the exact limit.
    EXPECT_DOUBLE_EQ(clock.now, 10.0);
    EXPECT_EQ(clock.sleeps, 20);

    runner.commands.clear();
    clock = {};
    // Never leaves RUNNING, so this time the wait for the stop itself gives up.
    runner.respond = QueryAnswers{{kRunning}};
    EXPECT_THROW(control.stop_server_service(), ServiceControlError);
    EXPECT_EQ(clock.sleeps, 20);
}

TEST(WindowsServiceControl, StartStopDeleteAndAutostart) {
    testsupport::FreshSettings s;
    FakeCommandRunner runner;
    FakeWait clock;
    WindowsServiceControl control(
        runner, [](int) {}, clock.wait());

    runner.script("sc query", kStopped);
    control.stop_server_service(); // already stopped: no stop command
    EXPECT_FALSE(runner.ran("sc stop"));

    // The first answer goes to is_server_service_running(). The deletion then uses the other four:
    // running, so stop; stopped; stopped again before "sc delete"; and finally gone.
    runner.respond = QueryAnswers{{kRunning, kRunning, kStopped, kStopped, kFailed}};
    EXPECT_TRUE(control.is_server_service_running());
    control.delete_server_service();
    EXPECT_TRUE(runner.ran("sc stop Kolvrane-Manager-Service"));
    EXPECT_TRUE(runner.ran("sc delete Kolvrane-Manager-Service"));
    // While respond is set it comes before the scripted answers, so it has to be cleared for the
    // scripts below to count.
    runner.respond = nullptr;

    // The command succeeds but names no state, which counts as not running and not as an error.
    runner.script("sc query", {true, 0, "no state line here\n", ""});
    EXPECT_FALSE(control.is_server_service_running());

    // A nonzero exit code is an error for the caller even though the text says that the service
    // runs.
    runner.script("sc start", {true, 1056, "An instance of the service is already running.", ""});
    EXPECT_THROW(control.start_server_service(), ServiceControlError);

    runner.script("sc qc", {true, 0, "        START_TYPE         : 2   AUTO_START\n", ""});
    EXPECT_TRUE(control.get_server_service_autostart());
    // Autostart needs a readable AUTO_START. Unreadable output, and below a command that could not
    // be run, both read as off without throwing.
    runner.script("sc qc", {true, 0, "\x01garbage", ""});
    EXPECT_FALSE(control.get_server_service_autostart());
    runner.script("sc qc", {false, -1, "", "not found"});
    EXPECT_FALSE(control.get_server_service_autostart());
    control.set_server_service_autostart(false);
    EXPECT_EQ(runner.commands.back(), "sc config Kolvrane-Manager-Service start= demand");
}

namespace {
// A macOS control on temporary paths. Members are built in the order of declaration, so dir,
// runner and paths must stay above control, which is made from them. The callback holds a pointer
// to the fixture, so it must not be moved.
struct MacFixture {
    testsupport::TempDir dir;
    FakeCommandRunner runner;
    // Counts the calls of the callback with which the control asks for root rights.
    int root_switches = 0;
    ServicePaths paths{(dir / "servers").string(), (dir / "com.kolvraneaudio.daemon.plist").string(),
                       (dir / "com.kolvraneaudio.driverdaemon.plist").string()};
    MacServiceControl control{runner, paths, [this] { ++root_switches; }, [](int) {}};
};
} // namespace

// Versions are compared by their numbers: 1.6.45 is above 1.6.9, although it would come first as
// text. The folder "notes" is no version and must be passed over.
TEST(MacServiceControl, StartWithoutPlistInstallsTheHighestVersion) {
    testsupport::FreshSettings s;
    MacFixture f;
    fs::create_directories(f.dir / "servers/1.6.9/KolvraneAudioServer.app");
    fs::create_directories(f.dir / "servers/1.6.45/KolvraneAudioServer.app");
    fs::create_directories(f.dir / "servers/notes");
    f.control.start_server_service();
    // One switch covers the whole start, including the install that it triggers.
    EXPECT_EQ(f.root_switches, 1);
    const std::string plist = read_file(f.paths.server_plist_path);
    EXPECT_NE(plist.find("1.6.45/KolvraneAudioServer.app/Contents/MacOS/KolvraneAudioServer</string>"),
              std::string::npos);
    EXPECT_TRUE(plist_run_at_load(plist));
    EXPECT_EQ(fs::status(f.paths.server_plist_path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The driver daemon is loaded and started before the server, and each plist is loaded before
    // it is started.
    const std::vector<std::string> expected = {
        "/bin/launchctl load -w -F " + f.paths.driver_daemon_plist_path,
        "/bin/launchctl start " + f.paths.driver_daemon_plist_path,
        "/bin/launchctl load -w -F " + f.paths.server_plist_path,
        "/bin/launchctl start " + f.paths.server_plist_path,
    };
    EXPECT_EQ(f.runner.commands, expected);
    EXPECT_EQ(latest_installed_server_version((f.dir / "servers").string()), "1.6.45");
}

// With no version to choose from, the start falls back to 1.0.0. That folder does not exist here,
// so the error comes from the file system and names the path.
TEST(MacServiceControl, EmptyVersionsFolderFailsOnTheDefaultVersion) {
    testsupport::FreshSettings s;
    MacFixture f;
    fs::create_directories(f.dir / "servers");
    try {
        f.control.start_server_service();
        FAIL() << "started without a server";
    } catch (const fs::filesystem_error& e) {
        EXPECT_NE(std::string(e.what()).find("servers/1.0.0"), std::string::npos);
    }
    // A missing versions folder gives the same default and does not throw.
    EXPECT_EQ(latest_installed_server_version((f.dir / "nowhere").string()), "1.0.0");
    // Now the folder exists but holds no KolvraneAudioServer.app, which is the control's own error
    // and not a file system one.
    fs::create_directories(f.dir / "servers/1.0.0");
    EXPECT_THROW(f.control.install_server_service((f.dir / "servers/1.0.0").string()), ServiceControlError);
}

TEST(MacServiceControl, StopKillsBothProcessesAndUnloads) {
    testsupport::FreshSettings s;
    MacFixture f;
    // killall exits with 1 when there is nothing to kill. That must not end the stop, or the
    // plists would stay loaded.
    f.runner.script("/usr/bin/killall -9 KolvraneDriverDaemon", {true, 1, "No matching processes", ""});
    f.control.stop_server_service();
    EXPECT_EQ(f.runner.commands[0], "/usr/bin/killall -9 KolvraneAudioServer");
    EXPECT_EQ(f.runner.commands[1], "/usr/bin/killall -9 KolvraneDriverDaemon");
    EXPECT_EQ(f.runner.commands[2], "/bin/launchctl unload -w -F " + f.paths.driver_daemon_plist_path);
    // Commands between the third and the last are not pinned down here.
    EXPECT_EQ(f.runner.commands.back(), "/bin/launchctl stop " + f.paths.server_plist_path);
}

TEST(MacServiceControl, PlistIsRootsAloneFromItsFirstByte) {
    testsupport::FreshSettings s;
    testsupport::ScopedFileMask mask; // as the Launcher runs
    MacFixture f;
    fs::create_directories(f.dir / "servers/2.0/KolvraneAudioServer.app");
    // An older, open plist shares its file with another name: the new one replaces the file
    // instead of writing through it, and has rw------- whatever the old one had.
    write_file(f.paths.server_plist_path, "old");
    fs::permissions(f.paths.server_plist_path, fs::perms(0666));
    fs::create_hard_link(f.paths.server_plist_path, f.dir / "other-name");
    f.control.install_server_service((f.dir / "servers/2.0").string(), true);
    EXPECT_EQ(testsupport::mode_of(f.paths.server_plist_path), 0600u);
    EXPECT_EQ(read_file(f.dir / "other-name"), "old");
    EXPECT_TRUE(plist_run_at_load(read_file(f.paths.server_plist_path)));

    // Changing autostart rewrites the plist by a second route, which must also narrow 0644 to
    // 0600.
    fs::permissions(f.paths.server_plist_path, fs::perms(0644));
    f.control.set_server_service_autostart(false);
    EXPECT_EQ(testsupport::mode_of(f.paths.server_plist_path), 0600u);
    EXPECT_FALSE(f.control.get_server_service_autostart());
    // Lists the folder to show that replacing the file left no temporary one behind. Sorted
    // because directory iteration has no fixed order.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(f.dir.path()))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"com.kolvraneaudio.daemon.plist", "other-name", "servers"}));
}

TEST(MacServiceControl, AutostartLivesInThePlist) {
    testsupport::FreshSettings s;
    MacFixture f;
    f.control.set_server_service_autostart(true); // no plist: nothing
    EXPECT_FALSE(fs::exists(f.paths.server_plist_path));
    EXPECT_FALSE(f.control.get_server_service_autostart());

    // The ampersand tests the rewriting: it must be stored as &amp; again after RunAtLoad changes,
    // or the plist would no longer be valid XML.
    write_file(f.paths.server_plist_path, server_plist_text("/A & B/KolvraneAudioServer", false));
    EXPECT_FALSE(f.control.get_server_service_autostart());
    f.control.set_server_service_autostart(true);
    EXPECT_TRUE(f.control.get_server_service_autostart());
    const std::string text = read_file(f.paths.server_plist_path);
    EXPECT_NE(text.find("/A &amp; B/KolvraneAudioServer"), std::string::npos);
    // Keys that have nothing to do with autostart must survive the change.
    EXPECT_NE(text.find("<key>KeepAlive</key>"), std::string::npos);

    // A file that cannot be understood reads as autostart off, and setting it leaves the content
    // alone instead of replacing it.
    write_file(f.paths.server_plist_path, "not a plist");
    EXPECT_FALSE(f.control.get_server_service_autostart());
    f.control.set_server_service_autostart(true);
    EXPECT_EQ(read_file(f.paths.server_plist_path), "not a plist");
    // An empty result means that the text could not be changed. A missing RunAtLoad key is not
    // added.
    EXPECT_TRUE(plist_with_run_at_load("<plist><dict><key>Label</key><string>x</string></dict></plist>", true)
                    .empty());
    // A key with a processing instruction inside is not RunAtLoad: it would not survive writing.
    const std::string odd = "<plist><dict><key>RunAtL<?p?>oad</key><false/></dict></plist>";
    EXPECT_FALSE(plist_run_at_load(odd));
    EXPECT_TRUE(plist_with_run_at_load(odd, true).empty());
}

// Making the control succeeds even on a system without support; the refusal comes with the first
// operation.
TEST(ServiceControl, OtherSystemsRefuse) {
    auto control = make_service_control(platform::Os::Linux);
    try {
        control->start_server_service();
        FAIL();
    } catch (const ServiceControlError& e) {
        EXPECT_STREQ(e.what(), "Running on Unknown OS");
    }
}
