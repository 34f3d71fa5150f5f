/*
 * Runs pkexec_run_as_admin against a scripted process table, so no real program starts and no real
 * time passes in the sleep hook. PkexecScript supplies the lookups, the starter, the table and the
 * sleep function; starting adds a pkexec entry, and later sleeps change or remove it. The tests
 * set the script's fields, make the call and then check the started command or the error message.
 */
#include "support/fake_processes.h"
#include "toolkit/pkexec.h"
#include "toolkit/process.h"

#include <gtest/gtest.h>

#include <map>

using namespace toolkit;

namespace {

// pkexec as a scripted process: it runs as pkexec for `prompt_rounds` polls, then either
// becomes the program (granted) or disappears (refused).
struct PkexecScript {
    testsupport::FakeProcesses processes;
    std::map<std::string, std::string> programs{{"pkexec", "/usr/bin/pkexec"}, {"env", "/usr/bin/env"}};
    std::map<std::string, std::string> env{{"DISPLAY", ":1"}, {"KOLVRANE_DATA_DIR", "/data dir"}};
    int prompt_rounds = 3;
    bool grant = true;
    int sleeps = 0;

    // The hooks keep a pointer to this script, so it must stay in place and outlive the returned
    // calls.
    PkexecCalls calls() {
        PkexecCalls c;
        c.find_program = [this](const std::string& name) -> std::optional<std::string> {
            auto it = programs.find(name);
            return it == programs.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        c.environment = [this](const std::string& name) -> std::optional<std::string> {
            auto it = env.find(name);
            return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        c.starter = &processes;
        c.table = &processes;
        // Ten intervals of 0.1 fit into this time, far fewer than the 1000 rounds of the
        // unanswered case.
        c.answer_timeout = 1.0;
        c.poll_interval = 0.1;
        c.sleep = [this](double) {
            // The sleep hook drives the script: with prompt_rounds at 3, the first two calls
            // change nothing and the third decides the outcome.
            if (++sleeps < prompt_rounds)
                return;
            auto& table = processes.table;
            // A granted prompt keeps the entry and its pid and replaces only the command line, as
            // when pkexec turns into the program. A refusal removes the entry.
            if (grant && !table.empty())
                table.front().arguments = std::vector<std::string>{"/opt/l/launcher"};
            else
                table.clear();
        };
        processes.on_start = [this](std::int64_t pid, const testsupport::FakeProcesses::Start& s) {
            std::vector<std::string> cmd{"/usr/bin/pkexec"};
            cmd.insert(cmd.end(), s.arguments.begin(), s.arguments.end());
            processes.table.push_back({pid, 1, cmd});
        };
        return c;
    }
};

} // namespace

TEST(Pkexec, GrantedStartPassesTheDisplayThroughEnvAndReturns) {
    PkexecScript script;
    pkexec_run_as_admin(script.calls(), "/opt/l/launcher", {"--x", "two words"});
    ASSERT_EQ(script.processes.started.size(), 1u);
    EXPECT_EQ(script.processes.started[0].program, "/usr/bin/pkexec");
    // The variables travel as NAME=value arguments of env, ahead of the program. Values and
    // arguments with blanks stay single list elements without quotes.
    EXPECT_EQ(script.processes.started[0].arguments,
              (std::vector<std::string>{"/usr/bin/env", "DISPLAY=:1", "KOLVRANE_DATA_DIR=/data dir",
                                        "/opt/l/launcher", "--x", "two words"}));
    EXPECT_EQ(script.sleeps, 3);
}

TEST(Pkexec, RefusedMissingOrUnansweredPromptsRaise) {
    struct Case {
        const char* name;
        bool has_pkexec;
        bool grant;
        int rounds;
        const char* program;
        const char* message;
    };
    // The rounds matter only where a process is started: "refused" loses its entry on the second
    // sleep, while "unanswered" has to time out before its prompt is ever granted.
    const Case cases[] = {
        {"refused", true, false, 2, "/opt/l/launcher", "No privileges granted."},
        {"absent", false, true, 1, "/opt/l/launcher", "pkexec is not installed"},
        {"unanswered", true, true, 1000, "/opt/l/launcher", "not answered in time"},
        {"relative", true, true, 1, "launcher", "absolute program path"},
    };
    for (const Case& c : cases) {
        PkexecScript script;
        if (!c.has_pkexec)
            script.programs.erase("pkexec");
        script.grant = c.grant;
        script.prompt_rounds = c.rounds;
        try {
            pkexec_run_as_admin(script.calls(), c.program, {});
            ADD_FAILURE() << c.name;
        } catch (const ElevationError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
        // A missing pkexec or a relative program path must be noticed before anything is started.
        if (!c.has_pkexec || std::string(c.program) == "launcher") {
            EXPECT_TRUE(script.processes.started.empty()) << c.name;
        }
    }
}
