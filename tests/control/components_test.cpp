// Effects packages, the manager server and the Launcher itself as components.
#include "control/effects.h"
#include "control/launcher.h"
#include "control/server.h"
#include "control_fixture.h"
#include "support/wait.h"

#include <unistd.h>

using namespace controltest;

// Drives effects packages, the manager server and the launcher through install, uninstall and
// start, with the fixture recording what they ask of the system. A test typically writes an
// archive, turns it into an offer, loads that into a control object and installs it, then compares
// the return value with the recorded calls and the version folders on disk. Fields such as
// effects_result and service.broken_folder have to be set before the call, since they decide how
// it ends. Records pile up across calls, so tests that run several cases clear them in between.
TEST_F(ControlTest, EffectsInstallThroughTheEffectFolders) {
    const fs::path zip = files / "fx.zip";
    write_zip(zip, {{"Verb.vst3/plugin", "x"}});
    struct Case {
        const char* slug;
        bool result;
        bool daw_needed;
        bool reboot;
    };
    // The columns vary independently: a reboot is expected only where the package is the DAW one
    // and preparation is needed, even if the installation itself fails, as in the second row.
    const Case cases[] = {
        {"effects-vellum", true, true, false},          // not the DAW package: no check
        {"effects-kolvraneBridge", false, true, true},  // the DAW package, checked whatever the result
        {"effects-kolvranebridge", true, false, false}, // nothing to prepare
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slug);
        // A fresh capture for each case, so the error text of the failing row cannot be found
        // again in the next one.
        testsupport::LogCapture log;
        effect_calls.clear();
        daw_prepared = 0;
        effects_result = c.result;
        daw_needed = c.daw_needed;
        effect_errors = {"first error", "second error"};
        // Cuts off the 8 characters of "effects-": "effects-vellum" gives "vellum", whose folder
        // is then named "effects_vellum".
        const std::string package = std::string(c.slug).substr(8);
        control::Effects fx(package);
        EXPECT_EQ(fs::path(fx.folder).filename(), "effects_" + package);
        fx.load_description(offer(c.slug, "1.0.0", zip));
        EXPECT_EQ(fx.install(nullptr, ui), c.result);
        ASSERT_EQ(effect_calls.size(), 1u);
        // `true` marks an installation; an uninstall is recorded with `false`.
        EXPECT_EQ(effect_calls[0], std::make_pair(true, fx.version_folder("1.0.0")));
        EXPECT_EQ(daw_prepared, c.reboot ? 1 : 0);
        EXPECT_EQ(fx.needs_reboot, c.reboot);
        EXPECT_EQ(log.contains("Effects installation failed\nfirst error\nsecond error"), !c.result);
    }
}

TEST_F(ControlTest, AFailedEffectsInstallKeepsThePreviousVersionInstalled) {
    const fs::path zip = files / "fx.zip";
    write_zip(zip, {{"Verb.vst3/plugin", "x"}});
    control::Effects installed("vellum");
    installed.load_description(offer("effects-vellum", "1.0.0", zip));
    effects_result = true;
    ASSERT_TRUE(installed.install(nullptr, ui));
    ASSERT_EQ(installed.version_installed().str(), "1.0.0");

    // 2.0.0 does not install: 1.0.0 stays what is installed, and the cause is noted.
    control::Effects newer("vellum");
    // A second object for the same package works on the same folder, so it reports the 1.0.0 that
    // the first object installed.
    newer.load_description(offer("effects-vellum", "2.0.0", zip));
    effects_result = false;
    effect_errors = {"folder locked"};
    EXPECT_FALSE(newer.install(nullptr, ui));
    EXPECT_EQ(newer.version_installed().str(), "1.0.0");
    // The failure carries a code and the text from the effects step, so a caller can show the
    // cause and not just a false result.
    const auto failure = newer.take_failure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, sw_bundle::InstallError::InstallerFailed);
    EXPECT_EQ(failure->message, "folder locked");

    // Installed, it replaces the previous version.
    effects_result = true;
    EXPECT_TRUE(newer.install(nullptr, ui));
    // The old version's folder goes only once the new one is installed: after the failure 1.0.0
    // was still there, and now 2.0.0 is the only one left.
    EXPECT_EQ(newer.versions_downloaded(), std::vector<toolkit::version>{toolkit::version("2.0.0")});
}

TEST_F(ControlTest, EffectsUninstall) {
    control::Effects fx("vellum");
    EXPECT_TRUE(fx.uninstall(ui)); // nothing installed
    EXPECT_TRUE(effect_calls.empty());

    // An existing version folder is enough for the package to count as installed.
    fs::create_directories(fx.version_folder("1.2.0"));
    effects_result = false;
    effect_errors = {"locked", "missing"};
    EXPECT_FALSE(fx.uninstall(ui));
    EXPECT_EQ(effect_calls, (std::vector<std::pair<bool, std::string>>{{false, fx.version_folder("1.2.0")}}));
    EXPECT_EQ(ui.infos, (std::vector<std::string>{"Uninstalling 1.2.0", "locked\nmissing"}));
    // The folder is removed even though the uninstall reported errors and returned false.
    EXPECT_FALSE(fs::exists(fx.version_folder("1.2.0")));
}

TEST_F(ControlTest, ServerInstallReplacesTheServiceWithTheMonitorSuspended) {
    std::vector<std::string> order;
    // Both hooks refer to `order`, a local of this test, and must be taken off before it ends; a
    // later call would otherwise write to a vector that no longer exists.
    control::set_server_monitor_hooks([&] { order.push_back("suspend"); },
                                      [&] { order.push_back("resume"); });
    const fs::path zip = files / "server.zip";
    write_zip(zip, {{"KolvraneAudioServer", "x", 0755}});
    control::Server server;
    fs::create_directories(server.version_folder("1.0.0"));
    service.installed = true;
    service.fail_stop = true; // logged and ignored
    server.load_description(offer("managerserver", "1.6.50", zip));

    EXPECT_TRUE(server.install(nullptr, ui));
    EXPECT_EQ(order, (std::vector<std::string>{"suspend", "resume"}));
    // The old service is stopped and deleted before the new one is registered from its own version
    // folder. The failing stop does not break off the sequence.
    EXPECT_EQ(service.calls,
              (std::vector<std::string>{
                  "stop", "delete", "install " + server.version_folder("1.6.50") + " autostart", "start"}));
    EXPECT_EQ(ui.labels.back(), "Installing Test managerserver 1.6.50");
    EXPECT_EQ(server.version_installed().str(), "1.6.50");
    EXPECT_EQ(server.version_running().str(), "1.6.50");
    EXPECT_TRUE(server.requires_admin());
    EXPECT_THROW(server.uninstall(), control::NotImplementedError);

    // A failed download brings the previous version's service back and reports the failure.
    service.calls.clear();
    order.clear();
    sim->corrupt_file("/software/managerserver/all/1.6.50/server.zip");
    // Without this, the intact archive from the first installation could be taken from the cache
    // and the corrupted file would never be fetched.
    fs::remove_all(server.cache_folder());
    server.version = "1.7.0";
    server.url = sim->url("/software/managerserver/all/1.6.50/server.zip?again=1");
    EXPECT_FALSE(server.install());
    // The monitor is resumed after a failure too; otherwise the service would stay unwatched.
    EXPECT_EQ(order, (std::vector<std::string>{"suspend", "resume"}));
    EXPECT_EQ(service.calls.back(), "start");
    EXPECT_TRUE(service.installed);
    control::set_server_monitor_hooks(nullptr, nullptr);
}

// Breaks the installation at two points, an unusable archive and a new service that will not
// start, and expects the same end for both: the 1.0.0 service registered and running from its
// untouched folder.
TEST_F(ControlTest, FailedServerInstallBringsThePreviousVersionBack) {
    const fs::path zip = files / "server.zip";
    write_zip(zip, {{"KolvraneAudioServer", "x", 0755}});
    struct Case {
        const char* what;
        fs::path file;
        bool new_service_breaks;
    };
    const Case cases[] = {
        {"no archive", file("server.txt", "not an archive"), false},
        {"the new service does not start", zip, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        control::Server server;
        // The content "old" is a marker: reading it back at the end shows that the folder is the
        // original one and was not rebuilt.
        testsupport::write_file(server.version_folder("1.0.0", "KolvraneAudioServer"), "old");
        service = {};
        service.installed = true;
        service.folder = server.version_folder("1.0.0");
        server.load_description(offer("managerserver", "1.6.50", c.file));
        // Only the new version's folder is broken, so starting the service again from 1.0.0 can
        // succeed.
        if (c.new_service_breaks)
            service.broken_folder = server.version_folder("1.6.50");

        EXPECT_FALSE(server.install(nullptr, ui));
        EXPECT_EQ(service.calls.back(), "start");
        EXPECT_TRUE(service.installed);
        EXPECT_EQ(service.folder, server.version_folder("1.0.0"));
        EXPECT_EQ(testsupport::read_file(server.version_folder("1.0.0", "KolvraneAudioServer")), "old");
        EXPECT_EQ(server.version_installed().str(), "1.0.0");
        // Clears the versions, so the next case starts with nothing but the 1.0.0 it writes
        // itself.
        fs::remove_all(server.folder);
    }
}

TEST_F(ControlTest, ServerStartInstallsAMissingService) {
    control::Server server;
    fs::create_directories(server.version_folder("1.6.0"));
    server.start();
    // A missing service is registered from the downloaded version and then started, here without
    // the "autostart" that install() passes. The second start() finds it registered and only
    // starts it.
    EXPECT_EQ(service.calls,
              (std::vector<std::string>{"install " + server.version_folder("1.6.0"), "start"}));
    service.calls.clear();
    server.start();
    EXPECT_EQ(service.calls, std::vector<std::string>{"start"});
}

TEST_F(ControlTest, LauncherInstallReplacesTheProcessByTheInstaller) {
    env["windir"] = "C:\\Windows";
    control::Launcher launcher;
    EXPECT_TRUE(fs::is_directory(launcher.versions_folder));
    // No version folder exists yet, so this is the version of the running program and not
    // something read from a download.
    EXPECT_EQ(launcher.version_installed().str(), "1.0.0");

    // The running version, or nothing downloaded: nothing happens.
    EXPECT_TRUE(launcher.install());
    fs::create_directories(launcher.version_folder("1.0.0"));
    EXPECT_TRUE(launcher.install());
    EXPECT_TRUE(processes.replacements.empty());
    // Leaves the 1.1.0 written in the loop as the only download.
    fs::remove_all(launcher.version_folder("1.0.0"));

    struct Case {
        platform::Os os;
        const char* package;
        std::string program;
        std::vector<std::string> arguments;
    };
    const fs::path folder = launcher.version_folder("1.1.0");
    const Case cases[] = {
        {platform::Os::Windows,
         "Kolvrane Launcher.msi",
         (fs::path("C:\\Windows") / "System32" / "msiexec.exe").string(),
         {"/i", (folder / "Kolvrane Launcher.msi").string(), "/passive", "/promptrestart"}},
        {platform::Os::MacOS,
         "launcher.pkg",
         "/usr/sbin/installer",
         {"-pkg", (folder / "launcher.pkg").string(), "-target", "/"}},
        {platform::Os::Windows, "launcher.pkg", "", {}}, // no package for this system
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package);
        use_os(c.os);
        processes.replacements.clear();
        // Written anew for each case, because the failed installation before it removed the whole
        // 1.1.0 folder.
        testsupport::write_file(folder / c.package, "package");
        testsupport::LogCapture log;
        EXPECT_FALSE(launcher.install()); // coming back at all means the installer did not take over
        if (c.program.empty()) {
            EXPECT_TRUE(processes.replacements.empty());
            EXPECT_TRUE(log.contains("No installer package in"));
        } else {
            ASSERT_EQ(processes.replacements.size(), 1u);
            EXPECT_EQ(processes.replacements[0].program, c.program);
            EXPECT_EQ(processes.replacements[0].arguments, c.arguments);
        }
        EXPECT_FALSE(fs::exists(folder)); // the failed installation's download is gone
    }

    // The package runs as administrator: an open versions folder is closed first, and what
    // another user put there (where this test may hand a file to another user) is never run.
    use_os(platform::Os::MacOS);
    processes.replacements.clear();
    fs::permissions(launcher.versions_folder, fs::perms(0777));
    testsupport::write_file(launcher.version_folder("9.9.9", "planted.pkg"), "evil");
    // Only root can give the folder to another user id, so without root this is false and the
    // planted package counts as the test's own.
    const bool other_user =
        ::geteuid() == 0 && ::chown(launcher.version_folder("9.9.9").c_str(), 65534, 65534) == 0;
    // With a foreign owner the folder is discarded, nothing remains to install and the result is
    // true. Otherwise the package is started, and coming back from that gives false.
    EXPECT_EQ(launcher.install(), other_user); // nothing left to install, or ours to run
    // Write permission for group and others is taken away: 0777 becomes 0755.
    EXPECT_EQ(static_cast<unsigned>(fs::status(launcher.versions_folder).permissions()) & 0777, 0755u);
    if (other_user) {
        EXPECT_TRUE(processes.replacements.empty());
        EXPECT_FALSE(fs::exists(launcher.version_folder("9.9.9")));
    }

    // With a device slug set, the process is not the launcher's own, and the constructor must
    // throw.
    settingskit::settings().set("DEVICE_SLUG", "kestra16");
    try {
        control::Launcher elsewhere;
        ADD_FAILURE();
    } catch (const control::NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "Launcher Control from another process Not Implemented");
    }
}
