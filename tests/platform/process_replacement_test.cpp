// Replacing the process where there is no exec: the stores must be saved first.
#include "frame/threads.h"
#include "platform/os.h"
#include "platform/process_starter.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace {
// Opens, appends and closes on each call, so the text is in the file even if the process ends
// right after without flushing its streams.
void mark(const std::string& file, const std::string& text) {
    std::ofstream(file, std::ios::app) << text;
}
} // namespace

TEST(ProcessReplacementDeathTest, StartedProgramThenExitHandlersThenTheEnd) {
    const std::string file = testsupport::test_path("journal.txt").string();
    // The block runs in a child process, whose variables are lost to the test. The journal file
    // brings the order of events back to the parent.
    EXPECT_EXIT(
        {
            frame::register_exit_handler("store save", [&] { mark(file, "saved;"); });
            platform::start_then_end([&] { return mark(file, "started;"), std::string(); },
                                     [&](int code) {
                                         // This callback has to end the process itself. If control
                                         // returned instead, the journal would show "came back;"
                                         // and the exit code would be 3.
                                         mark(file, "end " + std::to_string(code) + ";");
                                         platform::terminate_process(code);
                                     });
            mark(file, "came back;");
            platform::terminate_process(3);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(testsupport::read_file(file), "started;saved;end 0;");
}

TEST(ProcessReplacementDeathTest, FailedStartComesBackWithoutRunningTheHandlers) {
    const std::string file = testsupport::test_path("journal.txt").string();
    // Code 3 comes only from the last line of the block, so it proves that control returned to the
    // caller.
    EXPECT_EXIT(
        {
            frame::register_exit_handler("store save", [&] { mark(file, "saved;"); });
            const std::string error = platform::start_then_end([] { return std::string("refused"); },
                                                               [&](int) { mark(file, "ended;"); });
            mark(file, "came back: " + error);
            platform::terminate_process(3);
        },
        testing::ExitedWithCode(3), "");
    // The whole journal is compared: a "saved;" or "ended;" in it would mean that a failed start
    // had already begun to shut the process down.
    EXPECT_EQ(testsupport::read_file(file), "came back: refused");
}
