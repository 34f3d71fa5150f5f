// Starts the real Launcher program in a data folder of its own and checks its start and end.
#include "app/startup.h"
#include "frame/single_instance.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QProcess>
#include <QProcessEnvironment>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>
#include <unistd.h>

using testsupport::read_file;

namespace {

// Polls every 20 ms against the steady clock, so a change of the system time does not alter the
// limit. The last check after the loop catches a condition that came true during the final sleep.
bool wait_for(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// Every Launcher of a test has the test's own single-instance mark and beacon port: a Launcher
// running on the same computer is left alone, and leaves the test alone.
QProcessEnvironment launcher_env(const testsupport::TempDir& dir) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("KOLVRANE_DATA_DIR", QString::fromStdString((dir / "data").string()));
    // The servers are loopback addresses, so no test depends on a real one. The mark comes from
    // the folder's name: Launchers sharing a TempDir share the mark, others do not. The port stays
    // within 30000 to 49999; process id 45123 gives 35123.
    nlohmann::json settings = {{"NET_INTERFACES", {"lo"}},
                               {"INTERNET_CHECK_HOST", "127.0.0.1"},
                               {"VORN_UM_SERVER", "https://127.0.0.1:9"},
                               {"VORN_DFM_SERVER", "https://127.0.0.1:9"},
                               {"SINGLE_INSTANCE_MARK", "_KOL_TEST_" + dir.path().filename().string()},
                               {"BEACON_PORT", 30000 + static_cast<int>(::getpid() % 20000)}};
    // Each call writes the settings file anew, so a test that wants other contents must write them
    // after this call.
    testsupport::write_file(dir / "settings.json", settings.dump());
    env.insert("SETTINGSKIT_MODULE", QString::fromStdString((dir / "settings.json").string()));
    return env;
}

} // namespace

TEST(LauncherProgram, StartsWritesTheBannerAndEndsOnInterrupt) {
    testsupport::TempDir dir;
    QProcess launcher;
    launcher.setProcessEnvironment(launcher_env(dir));
    launcher.setWorkingDirectory(QString::fromStdString(dir.str()));
    // An unknown option must not stop the start; it only has to turn up in the logged command
    // line.
    launcher.start(KOLVRANE_LAUNCHER_EXE, QStringList{"--nocv", "--bogus"});
    ASSERT_TRUE(launcher.waitForStarted(10000));
    const auto log = dir / "data/logs/kolvranelauncher.txt";
    ASSERT_TRUE(wait_for([&] { return read_file(log).find("--- APP BEGIN ---") != std::string::npos; },
                         std::chrono::seconds(30)));
    // Read once, after the banner has appeared, so the lines checked below must be in the log by
    // then.
    std::string text = read_file(log);
    EXPECT_NE(text.find(" --nocv --bogus\n"), std::string::npos);
    EXPECT_NE(text.find("]  UM: https://127.0.0.1:9\n"), std::string::npos);
    EXPECT_EQ(launcher.state(), QProcess::Running);
    ::kill(static_cast<pid_t>(launcher.processId()), SIGINT);
    ASSERT_TRUE(launcher.waitForFinished(10000));
    // A process killed by the signal would report CrashExit. NormalExit with code 0 shows that the
    // Launcher handled SIGINT and shut down by itself.
    EXPECT_EQ(launcher.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(launcher.exitCode(), 0);
}

TEST(LauncherProgram, StartsBesideALauncherOfThisComputer) {
    // The mark of the computer's own Launcher is held (here, or by a Launcher that runs).
    const bool taken_here = !frame::already_running(app::kSingleInstanceMark);
    testsupport::TempDir dir;
    QProcess launcher;
    launcher.setProcessEnvironment(launcher_env(dir));
    launcher.setWorkingDirectory(QString::fromStdString(dir.str()));
    launcher.start(KOLVRANE_LAUNCHER_EXE, QStringList());
    ASSERT_TRUE(launcher.waitForStarted(10000));
    const auto log = dir / "data/logs/kolvranelauncher.txt";
    const bool began = wait_for(
        [&] {
            return read_file(log).find("--- APP BEGIN ---") != std::string::npos ||
                   launcher.state() != QProcess::Running;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(began);
    // The wait also accepts a Launcher that is no longer running, so the banner needs a check of
    // its own.
    EXPECT_NE(read_file(log).find("--- APP BEGIN ---"), std::string::npos) << read_file(log);
    // processId() is 0 once the process has ended, and kill with 0 would signal the test's own
    // process group.
    if (launcher.state() == QProcess::Running) {
        ::kill(static_cast<pid_t>(launcher.processId()), SIGINT);
        EXPECT_TRUE(launcher.waitForFinished(10000));
    }
    // Released only if this test took it; otherwise the mark belongs to a Launcher that is
    // running.
    if (taken_here)
        frame::del_mark(app::kSingleInstanceMark);
}

TEST(LauncherProgram, BrokenSettingsLeaveAHardFaultFile) {
    testsupport::TempDir dir;
    auto env = launcher_env(dir);
    // Must follow launcher_env, which writes valid settings to the same path and would overwrite
    // the broken text.
    testsupport::write_file(dir / "settings.json", "{not json");
    QProcess launcher;
    launcher.setProcessEnvironment(env);
    launcher.setWorkingDirectory(QString::fromStdString(dir.str()));
    launcher.start(KOLVRANE_LAUNCHER_EXE, QStringList());
    ASSERT_TRUE(launcher.waitForFinished(30000));
    EXPECT_NE(launcher.exitCode(), 0);
    // The fault file is expected in the working directory, not in the data folder.
    EXPECT_NE(read_file(dir / "hardfault.txt").find("ImproperlyConfigured"), std::string::npos);
}

TEST(LauncherProgram, SecondStartHandsOverAndAThirdTakesTheMarkAfterTheFirstEnds) {
    testsupport::TempDir dir;
    // All three starts use the same folder and so the same mark, which is what lets the second
    // find the first.
    auto start = [&](QProcess& p) {
        p.setProcessEnvironment(launcher_env(dir));
        p.setWorkingDirectory(QString::fromStdString(dir.str()));
        p.start(KOLVRANE_LAUNCHER_EXE, QStringList());
        return p.waitForStarted(10000);
    };
    const auto log = dir / "data/logs/kolvranelauncher.txt";
    auto begins = [&] {
        std::string text = read_file(log);
        size_t n = 0;
        // Stepping one past each match keeps find from returning it again. Banners at 0 and 500
        // are found from 0 and from 1; the search from 501 ends the loop with n at 2.
        for (size_t at = 0; (at = text.find("--- APP BEGIN ---", at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    QProcess first;
    ASSERT_TRUE(start(first));
    // The first must have begun before the second starts, or it would be open which of them holds
    // the mark.
    ASSERT_TRUE(wait_for([&] { return begins() == 1; }, std::chrono::seconds(30)));

    QProcess second;
    ASSERT_TRUE(start(second));
    // No signal is sent: the second has to end by itself, with code 0 and without a banner of its
    // own.
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(begins(), 1u);
    EXPECT_NE(read_file(log).find("Launcher is running. Trying to bring to front ..."), std::string::npos);

    ::kill(static_cast<pid_t>(first.processId()), SIGINT);
    // The third may start only after this, as the first holds the mark until it ends.
    ASSERT_TRUE(first.waitForFinished(10000));
    EXPECT_EQ(first.exitCode(), 0);

    QProcess third;
    ASSERT_TRUE(start(third));
    // The runs share one log and the first banner is still in it, so the third start brings the
    // count to 2.
    EXPECT_TRUE(wait_for([&] { return begins() == 2; }, std::chrono::seconds(30)));
    ::kill(static_cast<pid_t>(third.processId()), SIGINT);
    ASSERT_TRUE(third.waitForFinished(10000));
    // The main store was saved at exit.
    EXPECT_TRUE(std::filesystem::exists(dir / "data/kolvranelauncher/persistence.JSON"));
}

TEST(LauncherProgram, ADownloadedVersionThatCannotBeInstalledStillOpensTheWindow) {
    testsupport::TempDir dir;
    auto env = launcher_env(dir);
    // An empty folder named after a high version is enough to make the Launcher attempt an
    // installation, which then has nothing to install.
    std::filesystem::create_directories(dir / "data/kolvranelauncher/panels/99.0.0");
    std::filesystem::create_directories(dir / "empty_path");
    env.insert("PATH", QString::fromStdString((dir / "empty_path").string())); // no pkexec to ask
    QProcess launcher;
    launcher.setProcessEnvironment(env);
    launcher.setWorkingDirectory(QString::fromStdString(dir.str()));
    launcher.start(KOLVRANE_LAUNCHER_EXE, QStringList());
    ASSERT_TRUE(launcher.waitForStarted(10000));
    const auto log = dir / "data/logs/kolvranelauncher.txt";
    ASSERT_TRUE(wait_for([&] { return read_file(log).find("--- APP BEGIN ---") != std::string::npos; },
                         std::chrono::seconds(30)));
    const std::string text = read_file(log);
    // The Launcher inherits the user of the test, so the test's own id tells which way it went: as
    // root it tries the installation directly, otherwise it first asks for a rerun through pkexec.
    if (::geteuid() == 0) { // elevated already: the installer is due, and there is none here
        EXPECT_NE(text.find("Something went wrong trying to install Launcher v99.0.0"), std::string::npos)
            << text;
        // The attempt is in the installation history, settled at once.
        const auto history =
            nlohmann::json::parse(read_file(dir / "data/kolvranelauncher/install_history.json"));
        // Must hold before the record is indexed; the history is printed if it does not.
        ASSERT_EQ(history["records"].size(), 1u) << history.dump();
        EXPECT_EQ(history["records"][0]["slug"], "kolvranelauncher");
        EXPECT_EQ(history["records"][0]["version_after"], "99.0.0");
        EXPECT_EQ(history["records"][0]["result"], "failed");
        EXPECT_FALSE(history.contains("pending"));
    } else {
        EXPECT_NE(text.find("Rerun exception"), std::string::npos) << text;
        EXPECT_NE(text.find("pkexec is not installed"), std::string::npos);
    }
    ::kill(static_cast<pid_t>(launcher.processId()), SIGINT);
    ASSERT_TRUE(launcher.waitForFinished(10000));
    // The failed installation must not show in the exit code.
    EXPECT_EQ(launcher.exitCode(), 0);
}
