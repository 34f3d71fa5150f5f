/*
 * Checks the priority conversions, the admin test, the quoting of arguments and the start with
 * administrator rights on the three systems. The Windows quoting is verified by splitting the
 * result again with windows_split, which follows the rules of the receiving program. The Elevation
 * fixture replaces the system calls with functions that record their arguments and return a chosen
 * result, so the branches for Windows and macOS run on any system. Two tests act on real
 * processes: one reads and rewrites its own priority, the other changes the user of a forked
 * child.
 */
#include "toolkit/process.h"
#include "toolkit_support.h"

#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace toolkit;
using namespace toolkit::process_rules;
using platform::Os;

namespace {

// How the Windows C runtime and CommandLineToArgvW split a command line tail.
std::vector<std::string> windows_split(const std::string& line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= line.size())
            return out;
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            // Backslashes are special only in front of a quote, so the whole run is counted before
            // the next character decides what it means.
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                arg.append(backslashes / 2, '\\');
                // Half of the backslashes are kept. An odd count makes the quote literal: \\\"
                // gives \" while \\" gives one backslash and opens or closes a quoted part.
                if (backslashes % 2) {
                    arg += '"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    // A doubled quote inside a quoted part stands for one quote, and the part
                    // stays open. The extra step skips the second of the two.
                    arg += '"';
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(backslashes, '\\');
                // After a run of backslashes the next character can be an unquoted blank. It must
                // not be added, because it ends the argument in the loop condition.
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t')))
                    arg += line[i++];
            }
        }
        out.push_back(arg);
    }
}

class Elevation : public toolkit_test::LogCapture {
protected:
    // Both hooks write to members of the fixture, so the returned calls must not be used after the
    // test. The two parameters set what the shell and the authorisation call report back.
    ElevationCalls fake(platform::ShellStartResult shell, int mac_status) {
        ElevationCalls calls;
        calls.shell_execute_runas = [this, shell](const std::string& file, const std::string& params) {
            m_file = file;
            m_params = params;
            return shell;
        };
        calls.authorization_execute =
            [this, mac_status](const std::string& exe, const std::vector<std::string>& args,
                               const std::string& right, const std::string& prompt, const std::string& icon) {
                m_file = exe;
                m_args = args;
                m_right = right;
                m_prompt = prompt;
                m_icon = icon;
                return mac_status;
            };
        return calls;
    }
    // The value "unset" differs from an empty text, so a test can tell that an empty right or icon
    // was really passed on.
    std::string m_file, m_params, m_right = "unset", m_prompt, m_icon = "unset";
    std::vector<std::string> m_args;
};

} // namespace

TEST(ProcessPriority, WindowsClassesInStepsOf20HalvesToEven) {
    // The step is the percentage divided by 20, with halves going to the even neighbour: 30 gives
    // 1.5 and so 2, 50 gives 2.5 and also 2, 70 gives 3.5 and so 4. Results are held within 0 to
    // 5, so 130 gives 5.
    const std::pair<double, int> cases[] = {{0, 0},  {9.9, 0}, {10, 0},  {10.1, 1}, {20, 1},
                                            {30, 2}, {40, 2},  {50, 2},  {60, 3},   {70, 4},
                                            {80, 4}, {90, 4},  {100, 5}, {130, 5},  {-10, 0}};
    for (auto [percent, step] : cases) {
        SCOPED_TRACE(percent);
        EXPECT_EQ(windows_priority_step(percent), step);
        EXPECT_EQ(native_priority(Os::Windows, percent), step);
    }
    for (int step = 0; step <= 5; ++step)
        EXPECT_EQ(priority_percent(Os::Windows, step), step * 20.0);
}

TEST(ProcessPriority, MacNicenessMapsLinearlyWithHundredAsHighest) {
    // The niceness is 20 minus 0.4 times the percentage, rounded half to even: 1.25 gives 19.5 and
    // so 20, 3.75 gives 18.5 and so 18. At 150 the formula yields -40, which is held at -20.
    const std::pair<double, int> cases[] = {{0, 20},   {100, -20}, {50, 0},     {1.25, 20}, {3.75, 18},
                                            {2.5, 19}, {51.25, 0}, {53.75, -2}, {75, -10},  {150, -20}};
    for (auto [percent, niceness] : cases) {
        SCOPED_TRACE(percent);
        EXPECT_EQ(mac_niceness(percent), niceness);
        EXPECT_EQ(native_priority(Os::MacOS, percent), niceness);
    }
    EXPECT_EQ(mac_priority_percent(-20), 100.0);
    EXPECT_EQ(mac_priority_percent(20), 0.0);
    EXPECT_EQ(mac_priority_percent(1), 47.5);
    // Reading and setting back again gives the same niceness, so a restore is exact.
    for (int niceness = -20; niceness <= 20; ++niceness)
        EXPECT_EQ(mac_niceness(mac_priority_percent(niceness)), niceness);
    EXPECT_EQ(round_half_even(0.5), 0);
    EXPECT_EQ(round_half_even(1.5), 2);
    EXPECT_EQ(round_half_even(-2.5), -2);
}

TEST(ProcessPriority, ReadsAndRestoresThisProcess) {
    const double before = proc_priority();
    // The expected value repeats the niceness formula backwards: a niceness of 0 gives 20 / 40 *
    // 100, which is 50.
    EXPECT_EQ(before, (20 - ::getpriority(PRIO_PROCESS, 0)) / 40.0 * 100.0);
    // Writing back the value just read leaves the niceness as it was, so this needs no right to
    // raise the priority and does not slow the tests that follow.
    EXPECT_TRUE(proc_priority(before));
    EXPECT_EQ(proc_priority(), before);
}

// Administrator rights go with the effective user: a root user that dropped them has none,
// although its real user is still root.
TEST(ProcessFunctions, AdminFollowsTheEffectiveUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing the effective user needs root";
    // The effective user belongs to the whole process, so it is changed in a child and the test
    // program keeps its own rights.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Test macros in the child would not reach the parent, so failures are collected as bits
        // in the exit status: 2 and 4 together give 6. The codes 100 and 101 mean that switching
        // the user itself failed.
        int wrong = current_process_has_admin() ? 0 : 1;
        if (::seteuid(65534) != 0)
            ::_exit(100);
        wrong |= current_process_has_admin() ? 2 : 0;
        // Going back is possible because seteuid left the real user as root.
        if (::seteuid(0) != 0)
            ::_exit(101);
        wrong |= current_process_has_admin() ? 0 : 4;
        ::_exit(wrong);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: root not admin, 2: dropped rights still admin, 4: regained not admin";
}

TEST(WindowsArguments, QuotingReadsBackExactly) {
    const std::vector<std::string> tricky = {"plain",
                                             "",
                                             "two words",
                                             "tab\there",
                                             "quote\"inside",
                                             "trailing\\",
                                             "trail space\\",
                                             "\\\\server\\share",
                                             "\\\"",
                                             "a\\\\\"b",
                                             "\" & calc.exe",
                                             "--flag=\"x y\"",
                                             "C:\\Program Files (x86)\\app.exe"};
    // The list covers blanks, quotes and backslashes in positions where they affect each other,
    // and the empty argument, which disappears unless it is quoted.
    const std::string params = windows_parameters(tricky);
    EXPECT_EQ(windows_split(params), tricky);
    EXPECT_EQ(windows_parameters({"--resume", "-v"}), "--resume -v"); // plain ones joined by single spaces
    EXPECT_EQ(windows_quote_argument("a b"), "\"a b\"");
    // The backslash before the blank stays single, while the last one is doubled because the
    // closing quote follows it.
    EXPECT_EQ(windows_quote_argument("a\\ b\\"), "\"a\\ b\\\\\"");

    // Random arguments never change the list the program sees.
    std::mt19937 random(12345);
    const std::string alphabet = "ab \t\\\"&|%^x";
    for (int round = 0; round < 500; ++round) {
        std::vector<std::string> args(random() % 4);
        for (auto& a : args)
            for (std::size_t n = random() % 8; n > 0; --n)
                a += alphabet[random() % alphabet.size()];
        ASSERT_EQ(windows_split(windows_parameters(args)), args) << windows_parameters(args);
    }
    // The length 3 keeps the zero character in the string. A command line ends at such a
    // character, so the argument has to be refused.
    EXPECT_THROW(windows_parameters({std::string("a\0b", 3)}), ElevationError);
}

TEST(WindowsArguments, BatchFilesRefuseWhatTheInterpreterWouldExpand) {
    EXPECT_TRUE(is_batch_file("C:\\x\\Setup.CMD"));
    EXPECT_TRUE(is_batch_file("run.bat"));
    EXPECT_FALSE(is_batch_file("run.exe"));
    // For a batch file, x&y is quoted although it has no blank, since the interpreter would
    // otherwise take & as the start of another command. Percent signs are expanded even inside
    // quotes, so quoting cannot help there and the argument is refused.
    EXPECT_EQ(windows_parameters({"a", "b c", "x&y", ""}, true), "a \"b c\" \"x&y\" \"\"");
    for (const char* bad : {"%PATH%", "!x!", "a\"b", "a\nb"})
        EXPECT_THROW(windows_parameters({bad}, true), ElevationError) << bad;
}

TEST(MacArguments, DoubleQuotesAreRemoved) {
    EXPECT_EQ(mac_authorization_arguments({"\"quoted\"", "a b", "x\"y"}),
              (std::vector<std::string>{"quoted", "a b", "xy"}));
}

TEST_F(Elevation, WindowsStartsThroughRunasAndLogsTheShellAnswer) {
    run_as_admin(Os::Windows, fake({true, 42, 0}, 0), "C:\\L\\launcher.exe", {"--resume", "two words"});
    EXPECT_EQ(m_file, "C:\\L\\launcher.exe");
    EXPECT_EQ(m_params, "--resume \"two words\"");
    // The return code is logged as an error record even when the start succeeded, and in the
    // failing call below it is logged although an exception follows.
    EXPECT_EQ(count('E', "ShellExecute return code: 42"), 1);

    EXPECT_THROW(run_as_admin(Os::Windows, fake({false, 5, 1223}, 0), "C:\\L\\launcher.exe", {}),
                 ElevationError);
    EXPECT_EQ(count('E', "ShellExecute return code: 5"), 1);
}

TEST_F(Elevation, MacStartsThroughTheAuthorisationPrompt) {
    run_as_admin(Os::MacOS, fake({}, 0), "/Applications/L.app/Contents/MacOS/L", {"--resume", "\"x\""});
    EXPECT_EQ(m_args, (std::vector<std::string>{"--resume", "x"}));
    EXPECT_EQ(m_prompt, "Kolvrane Audio software wants to make changes on your computer.\n");
    EXPECT_EQ(m_right, "");
    EXPECT_EQ(m_icon, "");
    // The log shows the arguments as they were given, with the quotes that are missing from
    // m_args.
    EXPECT_EQ(count('I', "--resume \"x\""), 1);
    EXPECT_EQ(count('D', "cocoasudo AuthorizationExecuteWithPrivileges return value 0"), 1);

    try {
        run_as_admin(Os::MacOS, fake({}, -60005), "/bin/x", {});
        ADD_FAILURE();
    } catch (const ElevationError& e) {
        EXPECT_STREQ(e.what(), "No privileges granted.");
    }
}

TEST_F(Elevation, LinuxGoesThroughPkexecOrIsUnknownWithoutIt) {
    try {
        run_as_admin(Os::Linux, fake({true, 42, 0}, 0), "/bin/true", {});
        ADD_FAILURE();
    } catch (const UnknownOsError& e) {
        EXPECT_STREQ(e.what(), "Running on Unknown OS");
    }
    // An empty m_file shows that neither the Windows nor the macOS hook was called.
    EXPECT_TRUE(m_file.empty());
    ElevationCalls calls = fake({true, 42, 0}, 0);
    std::vector<std::string> seen;
    // Program and arguments must reach this hook unchanged; "a b" arrives without quotes because
    // it is passed as a list element.
    calls.pkexec = [&](const std::string& program, const std::vector<std::string>& arguments) {
        seen.push_back(program);
        seen.insert(seen.end(), arguments.begin(), arguments.end());
    };
    run_as_admin(Os::Linux, calls, "/opt/l/launcher", {"a b"});
    EXPECT_EQ(seen, (std::vector<std::string>{"/opt/l/launcher", "a b"}));
    EXPECT_TRUE(m_file.empty());
}
