/*
 * Exercises the launcher's start and end: resource paths, merging stored flags into the command
 * line, start-up settings and the log banner, the internet check and the forced exit. Tests that
 * look at logging open KolvraneLogger on a file of their own, run the code and then search the
 * text, so the logger has to be open before the call under test. The internet check runs either
 * against a real loopback listener or with an injected probe and clock. The forced exit ends its
 * process, so it runs in a death-test child.
 */
#include "app/internet.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "frame/cmdline.h"
#include "frame/log.h"
#include "frame/resources.h"
#include "frame/threads.h"
#include "support/settings_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using testsupport::read_file;

TEST(Resources, PathsUseTheGivenSlashEverywhere) {
    // The separator argument tells how the base folder is written. The result uses the optional
    // last argument, or a forward slash without it, for the base and the added parts alike.
    EXPECT_EQ(frame::resource_in("C:\\Program Files\\Kolvrane", '\\', {"images", "logo.png"}),
              "C:/Program Files/Kolvrane/resources/images/logo.png");
    EXPECT_EQ(frame::resource_in("/opt/k", '/', {}), "/opt/k/resources");
    EXPECT_EQ(frame::resource_in("/opt/k", '/', {"a"}, "\\"), "\\opt\\k\\resources\\a");
    EXPECT_TRUE(frame::resource({"variables"}).ends_with("/resources/variables"));
    EXPECT_EQ(frame::rewrite_style_urls("a{b:url('x.png')} c{d:url('y/z.png')}", "/r"),
              "a{b:url('/r/x.png')} c{d:url('/r/y/z.png')}");
}

TEST(StartUp, StoredFlagsAreAppendedOnceInOrder) {
    // Real arguments come first; stored ones are split at runs of blanks and tabs, and one already
    // present is skipped. The stored --nocv repeats the real one and the second --localonly
    // repeats the first, so just --localonly and --x are added.
    auto args = app::merge_launcher_flags({"launcher", "--nocv"}, "  --localonly\t--nocv  --localonly --x ");
    EXPECT_EQ(args, (std::vector<std::string>{"launcher", "--nocv", "--localonly", "--x"}));
    EXPECT_EQ(app::merge_launcher_flags({"launcher"}, ""), std::vector<std::string>{"launcher"});
}

// A stored flag that does not parse must not end every start with the usage text: it is logged
// and left out. Only the real command line may fail the parse.
TEST(StartUp, StoredFlagsThatDoNotParseAreDropped) {
    testsupport::FreshSettings s;
    testsupport::TempDir dir;
    frame::KolvraneLogger::open((dir / "log.txt").string());
    using Args = std::vector<std::string>;
    // In the last row the real command line itself ends in an option without its value. Nothing
    // stored may be appended there, since 1610120000123 would become that value and hide the
    // error.
    const struct {
        Args real;
        const char* stored;
        Args merged;
    } cases[] = {
        {{"l"}, "--localonly --use-device", {"l", "--localonly"}},
        {{"l"}, "--use-device --nocv", {"l", "--nocv"}},
        {{"l"}, "--no --localonly", {"l", "--localonly"}},
        {{"l"}, "--nocv=1 --localonly", {"l", "--localonly"}},
        {{"l"},
         "--use-device 1610120000123 --kfx-mode=x",
         {"l", "--use-device", "1610120000123", "--kfx-mode=x"}},
        {{"l", "--use-device"}, "1610120000123 --nocv", {"l", "--use-device"}},
    };
    for (const auto& c : cases) {
        const Args merged = app::merge_launcher_flags(c.real, c.stored);
        EXPECT_EQ(merged, c.merged) << c.stored;
        // The program name is skipped before parsing. Just the last row has two real arguments,
        // and its parse must still fail after the merge.
        EXPECT_EQ(frame::parse_options({merged.begin() + 1, merged.end()}, true).error.empty(),
                  c.real.size() == 1)
            << c.stored;
    }
    const std::string text = read_file(dir / "log.txt");
    EXPECT_NE(
        text.find(
            "] Stored launcher flag --use-device ignored: argument --use-device: expected one argument"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("Stored launcher flag --no ignored: ambiguous option"), std::string::npos);
}

TEST(StartUp, LogSizesCountOnlyTextFiles) {
    testsupport::TempDir dir;
    testsupport::write_file(dir / "a.txt", "12345");
    testsupport::write_file(dir / "b.log", "1");
    testsupport::write_file(dir / "c.txt", "");
    auto sizes = app::logs_sizes(dir.str());
    // The five bytes of a.txt give 5, the empty c.txt is listed with 0, and b.log is left out. An
    // ordered_json compares its members in sequence, so a.txt is also expected before c.txt.
    EXPECT_EQ(sizes, (nlohmann::ordered_json{{(dir / "a.txt").string(), 5}, {(dir / "c.txt").string(), 0}}));
    EXPECT_TRUE(app::logs_sizes((dir / "none").string()).empty());
}

TEST(StartUp, AssignedSettingsAndBanner) {
    // The addresses are set first so that the banner has known values for its UM and DM lines.
    testsupport::FreshSettings s(
        {}, {{"VORN_UM_SERVER", "https://127.0.0.1:1"}, {"VORN_DFM_SERVER", "https://127.0.0.1:2"}});
    app::assign_startup_settings();
    EXPECT_EQ(s->text("DEVICE_SLUG"), "kolvranelauncher");
    EXPECT_TRUE(s->text("IMGSTORE_ROOT").ends_with("/resources/images"));
    EXPECT_TRUE(s->get("logs_sizes_at_startup").is_object());
    testsupport::TempDir dir;
    frame::KolvraneLogger::open((dir / "log.txt").string());
    app::write_banner({"kolvrane-launcher", "--nocv"}, false);
    std::string text = read_file(dir / "log.txt");
    const std::string rule(79, '-');
    // Matching from the end of the log prefix to the newline pins the whole message; a longer line
    // that merely contains the words does not count.
    for (std::string line :
         {rule, std::string("kolvrane-launcher --nocv"), std::string("admin: False"),
          std::string(" UM: https://127.0.0.1:1"), std::string(" DM: https://127.0.0.1:2")})
        EXPECT_NE(text.find("] " + line + "\n"), std::string::npos) << line;
}

namespace {
// A listening socket on loopback that counts the connections it accepted.
struct Listener {
    // The port stays 0 for bind, so the system picks a free one, which getsockname then reads
    // back. Connections complete in the backlog without a call to accept, so one thread can
    // connect first and count later. The non-blocking mode lets accepted() end on an empty queue.
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    ~Listener() { ::close(fd); }
    // Takes and closes waiting connections until accept fails. They leave the queue, so a second
    // call counts just those that came since.
    int accepted() {
        int n = 0;
        for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0; ++n)
            ::close(c);
        return n;
    }
    int fd;
    int port;
};
} // namespace

TEST(InternetCheck, ConnectsAtMostOncePerCheck) {
    Listener server;
    app::InternetCheck check("127.0.0.1", server.port, 3000);
    EXPECT_TRUE(check.check());
    // Answered from the success of the first call, so two checks leave a single connection.
    EXPECT_TRUE(check.check());
    EXPECT_EQ(server.accepted(), 1);
}

// A Launcher started before the network is up must find it later: only a success is kept.
TEST(InternetCheck, FailureIsRetriedAfterThirtySecondsAndSuccessIsKept) {
    testsupport::FreshSettings s;
    app::register_internet_check_fallbacks();
    EXPECT_LE(s->real("INTERNET_CHECK_TIMEOUT"), 5.0);

    using namespace std::chrono_literals;
    // The clock is a variable that the steps move, so the thirty seconds pass without waiting.
    auto now = std::chrono::steady_clock::time_point{};
    int probes = 0;
    bool network_up = false;
    app::InternetCheck check(
        "127.0.0.1", 443, 3000,
        [&](const std::string&, int, long long) -> std::optional<std::string> {
            ++probes;
            return network_up ? std::nullopt : std::optional<std::string>("no route to host");
        },
        [&] { return now; });
    // At 0s the probe fails. At 29s the network is up, but the failure still holds and nothing is
    // probed; at 30s the second probe succeeds. At 3600s that success is still the answer although
    // the network is down, so the count stays 2.
    const struct {
        std::chrono::seconds at;
        bool up;
        bool expected;
        int probes;
    } steps[] = {{0s, false, false, 1}, {29s, true, false, 1}, {30s, true, true, 2}, {3600s, false, true, 2}};
    for (const auto& step : steps) {
        now = std::chrono::steady_clock::time_point{} + step.at;
        network_up = step.up;
        EXPECT_EQ(check.check(), step.expected) << step.at.count();
        EXPECT_EQ(probes, step.probes) << step.at.count();
    }
}

TEST(InternetCheck, RefusedConnectionIsNoInternetAndIsLogged) {
    testsupport::FreshSettings s;
    testsupport::TempDir dir;
    frame::KolvraneLogger::open((dir / "log.txt").string());
    int port;
    {
        // Closed at the end of this block, which leaves a port number that nobody listens on.
        Listener gone;
        port = gone.port;
    }
    app::InternetCheck check("127.0.0.1", port, 3000);
    EXPECT_FALSE(check.check());
    EXPECT_NE(read_file(dir / "log.txt").find("[I "), std::string::npos);
}

TEST(ForceQuitDeathTest, WatchdogEndsAProcessWhoseWorkerNeverEnds) {
    // The log file is how the child's results come back: changes it makes in memory are lost to
    // the parent.
    const std::string file = testsupport::test_path("log.txt").string();
    EXPECT_EXIT(
        {
            frame::KolvraneLogger::open(file);
            app::exit_timeout = 0.3;
            std::atomic<bool> ran{false};
            frame::register_exit_handler("marker", [&] {
                frame::i("handlers ran");
                ran = true;
            });
            frame::start_thread("stuck_worker", [] {
                // Never returns, so waiting for the workers cannot succeed and the process has to
                // be ended after exit_timeout, here 0.3.
                for (;;)
                    std::this_thread::sleep_for(std::chrono::seconds(1));
            }).detach();
            app::force_quit();
        },
        testing::ExitedWithCode(0), "");
    std::string text = read_file(file);
    // Even on the forced way out the exit handlers run, the thread still alive is named and the
    // log gets its closing entry.
    EXPECT_NE(text.find("] handlers ran\n"), std::string::npos);
    EXPECT_NE(text.find(" NAME: stuck_worker\n"), std::string::npos);
    EXPECT_NE(text.find("] FORCEFUL EXIT\n"), std::string::npos);
    EXPECT_NE(text.find("Closing log file"), std::string::npos);
}

TEST(ForceQuitDeathTest, QuietExitWhenEveryThreadEnded) {
    const std::string file = testsupport::test_path("log.txt").string();
    EXPECT_EXIT(
        {
            frame::KolvraneLogger::open(file);
            frame::start_thread("short_worker", [] {}).join();
            app::force_quit();
        },
        testing::ExitedWithCode(0), "");
    // The worker was joined before force_quit, so the exit code is the same 0 but no forced exit
    // is logged.
    EXPECT_EQ(read_file(file).find("FORCEFUL EXIT"), std::string::npos);
}
