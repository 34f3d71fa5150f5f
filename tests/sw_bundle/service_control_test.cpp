#include "frame/log.h"
#include "support/fake_command_runner.h"
#include "support/settings_fixture.h"
#include "sw_bundle/service_control.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace sw_bundle;
using testsupport::FakeCommandRunner;
using testsupport::read_file;
using testsupport::write_file;
namespace fs = std::filesystem;

namespace {
const platform::CommandResult kRunning{
    true, 0, "SERVICE_NAME: Kolvrane-Manager-Service\n        STATE              : 4  RUNNING\n", ""};
const platform::CommandResult kStopped{true, 0, "        STATE              : 1  STOPPED\n", ""};
const platform::CommandResult kFailed{true, 1060, "[SC] OpenService FAILED 1060", ""};
} // namespace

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

TEST(WindowsServiceControl, StartStopDeleteAndAutostart) {
    testsupport::FreshSettings s;
    FakeCommandRunner runner;
    WindowsServiceControl control(runner, [](int) {});

    runner.script("sc query", kStopped);
    control.stop_server_service(); // already stopped: no stop command
    EXPECT_FALSE(runner.ran("sc stop"));

    runner.script("sc query", kRunning);
    EXPECT_TRUE(control.is_server_service_running());
    control.delete_server_service();
    EXPECT_TRUE(runner.ran("sc stop Kolvrane-Manager-Service"));
    EXPECT_TRUE(runner.ran("sc delete Kolvrane-Manager-Service"));

    runner.script("sc query", {true, 0, "no state line here\n", ""});
    EXPECT_FALSE(control.is_server_service_running());

    runner.script("sc start", {true, 1056, "An instance of the service is already running.", ""});
    EXPECT_THROW(control.start_server_service(), ServiceControlError);

    runner.script("sc qc", {true, 0, "        START_TYPE         : 2   AUTO_START\n", ""});
    EXPECT_TRUE(control.get_server_service_autostart());
    runner.script("sc qc", {true, 0, "\x01garbage", ""});
    EXPECT_FALSE(control.get_server_service_autostart());
    runner.script("sc qc", {false, -1, "", "not found"});
    EXPECT_FALSE(control.get_server_service_autostart());
    control.set_server_service_autostart(false);
    EXPECT_EQ(runner.commands.back(), "sc config Kolvrane-Manager-Service start= demand");
}

namespace {
struct MacFixture {
    testsupport::TempDir dir;
    FakeCommandRunner runner;
    int root_switches = 0;
    ServicePaths paths{(dir / "servers").string(), (dir / "com.kolvraneaudio.daemon.plist").string(),
                       (dir / "com.kolvraneaudio.driverdaemon.plist").string()};
    MacServiceControl control{runner, paths, [this] { ++root_switches; }, [](int) {}};
};
} // namespace

TEST(MacServiceControl, StartWithoutPlistInstallsTheHighestVersion) {
    testsupport::FreshSettings s;
    MacFixture f;
    fs::create_directories(f.dir / "servers/1.6.9/KolvraneAudioServer.app");
    fs::create_directories(f.dir / "servers/1.6.45/KolvraneAudioServer.app");
    fs::create_directories(f.dir / "servers/notes");
    f.control.start_server_service();
    EXPECT_EQ(f.root_switches, 1);
    const std::string plist = read_file(f.paths.server_plist_path);
    EXPECT_NE(plist.find("1.6.45/KolvraneAudioServer.app/Contents/MacOS/KolvraneAudioServer</string>"),
              std::string::npos);
    EXPECT_TRUE(plist_run_at_load(plist));
    EXPECT_EQ(fs::status(f.paths.server_plist_path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const std::vector<std::string> expected = {
        "/bin/launchctl load -w -F " + f.paths.driver_daemon_plist_path,
        "/bin/launchctl start " + f.paths.driver_daemon_plist_path,
        "/bin/launchctl load -w -F " + f.paths.server_plist_path,
        "/bin/launchctl start " + f.paths.server_plist_path,
    };
    EXPECT_EQ(f.runner.commands, expected);
    EXPECT_EQ(latest_installed_server_version((f.dir / "servers").string()), "1.6.45");
}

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
    EXPECT_EQ(latest_installed_server_version((f.dir / "nowhere").string()), "1.0.0");
    fs::create_directories(f.dir / "servers/1.0.0");
    EXPECT_THROW(f.control.install_server_service((f.dir / "servers/1.0.0").string()), ServiceControlError);
}

TEST(MacServiceControl, StopKillsBothProcessesAndUnloads) {
    testsupport::FreshSettings s;
    MacFixture f;
    f.runner.script("/usr/bin/killall -9 KolvraneDriverDaemon", {true, 1, "No matching processes", ""});
    f.control.stop_server_service();
    EXPECT_EQ(f.runner.commands[0], "/usr/bin/killall -9 KolvraneAudioServer");
    EXPECT_EQ(f.runner.commands[1], "/usr/bin/killall -9 KolvraneDriverDaemon");
    EXPECT_EQ(f.runner.commands[2], "/bin/launchctl unload -w -F " + f.paths.driver_daemon_plist_path);
    EXPECT_EQ(f.runner.commands.back(), "/bin/launchctl stop " + f.paths.server_plist_path);
}

TEST(MacServiceControl, AutostartLivesInThePlist) {
    testsupport::FreshSettings s;
    MacFixture f;
    f.control.set_server_service_autostart(true); // no plist: nothing
    EXPECT_FALSE(fs::exists(f.paths.server_plist_path));
    EXPECT_FALSE(f.control.get_server_service_autostart());

    write_file(f.paths.server_plist_path, server_plist_text("/A & B/KolvraneAudioServer", false));
    EXPECT_FALSE(f.control.get_server_service_autostart());
    f.control.set_server_service_autostart(true);
    EXPECT_TRUE(f.control.get_server_service_autostart());
    const std::string text = read_file(f.paths.server_plist_path);
    EXPECT_NE(text.find("/A &amp; B/KolvraneAudioServer"), std::string::npos);
    EXPECT_NE(text.find("<key>KeepAlive</key>"), std::string::npos);

    write_file(f.paths.server_plist_path, "not a plist");
    EXPECT_FALSE(f.control.get_server_service_autostart());
    f.control.set_server_service_autostart(true);
    EXPECT_EQ(read_file(f.paths.server_plist_path), "not a plist");
    EXPECT_TRUE(plist_with_run_at_load("<plist><dict><key>Label</key><string>x</string></dict></plist>", true)
                    .empty());
}

TEST(ServiceControl, OtherSystemsRefuse) {
    auto control = make_service_control(platform::Os::Linux);
    try {
        control->start_server_service();
        FAIL();
    } catch (const ServiceControlError& e) {
        EXPECT_STREQ(e.what(), "Running on Unknown OS");
    }
}
