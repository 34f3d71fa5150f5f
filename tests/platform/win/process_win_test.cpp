// Processes on Windows: the replacement without exec, the process table, the immediate end,
// the console interrupt, priorities and the starts with other rights.
#include "platform/os.h"
#include "platform/process.h"
#include "platform/process_starter.h"
#include "platform/process_table.h"
#include "win_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace wintest;

namespace {

// Arguments that the command line must carry unchanged: blanks, quotes, backslashes before
// quotes and at the end, an empty one, a tab and text beyond ASCII.
const std::vector<std::string> kHardArguments = {
    "plain",     "two words",     "",       "say \"hi\"", "ends with\\",
    "c:\\a b\\", "\\\"q\\\"",     "a\\\\b", "tab\there",  "\xc3\xbcml\xc3\xa4ut \xe2\x82\xac",
    "trailing ", "--flag=\"x y\""};

bool is_ascii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The echo child's two views of its command line.
std::pair<std::vector<std::string>, std::vector<std::string>> echoed(const std::string& file) {
    const std::string text = read_file(file);
    const auto line = text.find('\n');
    return {decode_arguments(text.substr(0, line)), decode_arguments(text.substr(line + 1))};
}

} // namespace

TEST(ProcessReplacement, StartsTheProgramWithEveryArgumentAfterTheExitActionsAndEndsWithZero) {
    TempFolder folder;
    const std::string out = folder.file("echo.txt");
    write_file(folder.file("args"), encode_arguments(kHardArguments));
    Event go(unique_name("go"));
    auto child = start_child({{kChildMode, "replace"},
                              {kChildOut, out},
                              {kChildArgs, folder.file("args")},
                              {kChildGo, go.name()}});
    ASSERT_TRUE(child->process);
    EXPECT_EQ(child->wait(30000), DWORD(0));
    EXPECT_EQ(read_file(out + ".exit"), "exit actions ran");

    ASSERT_TRUE(wait_until([&] { return file_exists(out); }));
    go.set();
    const auto [shell, runtime] = echoed(out);
    EXPECT_EQ(shell, kHardArguments);
    ASSERT_EQ(runtime.size(), kHardArguments.size());
    for (size_t k = 0; k < runtime.size(); ++k) {
        if (is_ascii(kHardArguments[k])) {
            EXPECT_EQ(runtime[k], kHardArguments[k]) << "as the C runtime reads argument " << k;
        }
    }
}

TEST(ProcessReplacement, AFailedStartComesBackWithTheReasonAndRunsNoExitActions) {
    bool ran = false;
    platform::set_exit_actions([&] { ran = true; });
    const std::string error = platform::native_replace_process("C:\\no\\such\\program.exe", {"x"});
    platform::set_exit_actions({});
    EXPECT_NE(error.find("C:\\no\\such\\program.exe"), std::string::npos) << error;
    EXPECT_FALSE(ran);
}

TEST(ProcessTable, ListsARunningChildWithItsParentAndArgumentsAndWaitsForItsEnd) {
    TempFolder folder;
    Event ready(unique_name("ready")), go(unique_name("go"));
    const std::string token = unique_name("token");
    auto child = start_child({{kChildMode, "echo"},
                              {kChildOut, folder.file("echo")},
                              {kChildReady, ready.name()},
                              {kChildGo, go.name()}},
                             {token, "\"two words\""});
    ASSERT_TRUE(child->process);
    ASSERT_TRUE(ready.wait(10000));

    auto& table = platform::system_process_table();
    const auto all = table.processes();
    const auto found =
        std::find_if(all.begin(), all.end(), [&](const auto& p) { return p.pid == child->pid; });
    ASSERT_NE(found, all.end());
    EXPECT_EQ(found->parent_pid, static_cast<std::int64_t>(GetCurrentProcessId()));
    const auto self =
        std::find_if(all.begin(), all.end(), [](const auto& p) { return p.pid == GetCurrentProcessId(); });
    ASSERT_NE(self, all.end());
    const bool has_arguments = found->arguments.has_value();
    if (has_arguments) {
        ASSERT_EQ(found->arguments->size(), 3u);
        EXPECT_EQ((*found->arguments)[1], token);
        EXPECT_EQ((*found->arguments)[2], "two words");
    }

    EXPECT_EQ(table.wait_for_exit(child->pid, 0.05), std::nullopt) << "still running";
    go.set();
    EXPECT_EQ(table.wait_for_exit(child->pid, 30), 7);
    if (!has_arguments)
        GTEST_SKIP() << "the command lines: Wine 8 has no ProcessCommandLineInformation";
}

TEST(ProcessTable, WaitingForAProcessThatDoesNotExistGivesNothing) {
    EXPECT_EQ(platform::system_process_table().wait_for_exit(0x7ffffff0, 0.1), std::nullopt);
}

TEST(ProcessEnd, TerminateEndsAtOnceWithTheCodeAndWithoutCleanUp) {
    TempFolder folder;
    auto child = start_child({{kChildMode, "terminate"}, {kChildOut, folder.file("atexit")}});
    ASSERT_TRUE(child->process);
    EXPECT_EQ(child->wait(30000), DWORD(42));
    EXPECT_FALSE(file_exists(folder.file("atexit")));
}

TEST(ProcessEnd, ConsoleBreakReachesTheInterruptHandler) {
    TempFolder folder;
    Event ready(unique_name("ready"));
    auto child = start_child(
        {{kChildMode, "interrupt"}, {kChildOut, folder.file("signal")}, {kChildReady, ready.name()}}, {}, {},
        CREATE_NEW_PROCESS_GROUP);
    ASSERT_TRUE(child->process);
    ASSERT_TRUE(ready.wait(10000));
    if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, child->pid))
        GTEST_SKIP()
            << "Wine gives a program started without a terminal no console for control events (error "
            << GetLastError() << ")";
    const auto code = child->wait(10000);
    if (!code)
        GTEST_SKIP() << "Wine delivered no console control event to the child's process group";
    EXPECT_EQ(*code, DWORD(5));
    EXPECT_EQ(read_file(folder.file("signal")), "CTRL_BREAK_EVENT");
}

TEST(ProcessPriority, EveryStepRoundTripsAndOutOfRangeIsClamped) {
    const auto before = platform::native_process_priority();
    ASSERT_TRUE(before);
    for (int step = 0; step <= 4; ++step) {
        std::string error;
        ASSERT_TRUE(platform::set_native_process_priority(step, &error)) << error;
        EXPECT_EQ(platform::native_process_priority(), step);
    }
    ASSERT_TRUE(platform::set_native_process_priority(-7));
    EXPECT_EQ(platform::native_process_priority(), 0);
    platform::set_native_process_priority(*before);
    EXPECT_EQ(platform::native_process_priority(), before);
}

TEST(ProcessRights, OtherSystemsCallsFailAndA64BitProgramIsNoWow64Process) {
    EXPECT_FALSE(platform::is_wow64_process());
    EXPECT_EQ(platform::authorization_execute("/bin/true", {}, "right", "prompt", ""), -60008);
}

TEST(ProcessRights, RunasStartsTheProgramWithItsParameters) {
    TempFolder folder;
    const std::string out = folder.file("echo");
    // The shell's start inherits this process's environment.
    SetEnvironmentVariableW(widen(kChildMode).c_str(), L"echo");
    SetEnvironmentVariableW(widen(kChildOut).c_str(), widen(out).c_str());
    const auto result = platform::shell_execute_runas(self_path(), "first \"second word\"");
    SetEnvironmentVariableW(widen(kChildMode).c_str(), nullptr);
    SetEnvironmentVariableW(widen(kChildOut).c_str(), nullptr);
    ASSERT_TRUE(result.started) << "error " << result.error;
    EXPECT_GT(result.instance_code, 32);
    ASSERT_TRUE(wait_until([&] { return file_exists(out); }));
    EXPECT_EQ(echoed(out).first, (std::vector<std::string>{"first", "second word"}));
}

TEST(ProcessRights, TheDeelevatorHasTheDesktopShellStartTheProgramWithItsArgumentText) {
    TempFolder folder;
    const std::string out = folder.file("echo");
    const std::string deelevator = self_folder() + "\\deelevator.exe";
    // The shell's start passes no environment of ours on: the echo mode is the first argument.
    auto child = start_child(
        {},
        {"\"" + self_path() + "\"", "\"" + std::string(kEchoArgument) + out + " alpha \\\"beta gamma\\\"\""},
        deelevator);
    ASSERT_TRUE(child->process);
    EXPECT_EQ(child->wait(30000), DWORD(0));
    ASSERT_TRUE(wait_until([&] { return file_exists(out); }));
    EXPECT_EQ(echoed(out).first, (std::vector<std::string>{"alpha", "beta gamma"}));
    const DWORD parent = std::stoul(read_file(out).substr(read_file(out).rfind('\n') + 1));
    auto usage = start_child({}, {}, deelevator);
    EXPECT_EQ(usage->wait(30000), DWORD(2));
    // Started by the desktop shell, not by the elevated de-elevator. Where the shell offers no
    // desktop window, the de-elevator starts the program itself.
    if (parent == child->pid)
        GTEST_SKIP() << "the start through the desktop shell: Wine's shell offered no desktop window, so "
                        "the de-elevator started the program itself";
}
