// The Windows hardware rescan loop, with a counting command runner.
#include "control/hardware_changes_scanner.h"
#include "control/system_seams.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace {

// Runs nothing: it notes the program with its first argument and reports success. The scanner
// calls run() from its own thread while the test polls count(), hence the lock in both.
struct CountingRunner : platform::CommandRunner {
    std::mutex mutex;
    std::vector<std::string> commands;
    platform::CommandResult run(const std::string& program, const std::vector<std::string>& args,
                                std::optional<double>) override {
        std::lock_guard lock(mutex);
        commands.push_back(program + " " + args.at(0));
        return {true, 0, "", ""};
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return commands.size();
    }
};

} // namespace

TEST(HardwareChangesScanner, RescansOnWindowsUntilStopped) {
    CountingRunner runner;
    control::SystemSeams s = control::native_seams();
    s.runner = &runner;
    auto& scanner = control::HardwareChangesScanner::instance();

    s.os = platform::Os::MacOS;
    {
        // The seams hold for this block only. On macOS start() must leave the scanner idle, so the
        // Windows part below begins with a stopped one.
        control::ScopedSeams mac(s);
        scanner.start(0.001);
        EXPECT_FALSE(scanner.running());
    }

    s.os = platform::Os::Windows;
    control::ScopedSeams windows(s);
    testsupport::LogCapture log;
    scanner.start(0.001);
    scanner.start(0.001); // already running: nothing
    ASSERT_TRUE(testsupport::wait_until([&] { return runner.count() >= 3; }));
    scanner.stop();
    EXPECT_FALSE(scanner.running());
    // The scanner has stopped, so the list no longer grows and can be read without the lock. The
    // count is also the baseline for the second start.
    const std::size_t after = runner.count();
    for (const auto& c : runner.commands)
        EXPECT_EQ(c, "pnputil.exe /scan-devices");
    EXPECT_TRUE(log.contains("Start scanning for hardware changes..."));
    EXPECT_TRUE(log.contains("invoking 'pnputil /scan-devices'"));
    EXPECT_TRUE(log.contains("...Stop scanning for hardware changes."));

    // A long interval still ends at once on stop.
    scanner.start(3600.0);
    // Once one more scan is seen, only the pause of 3600 lies ahead, so stop() has to interrupt it
    // and not sit it out.
    ASSERT_TRUE(testsupport::wait_until([&] { return runner.count() > after; }));
    scanner.stop();
    EXPECT_FALSE(scanner.running());
}
