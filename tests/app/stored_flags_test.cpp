// Stored launcher flags come from a file every local user can write: no instance takes those
// that redirect or weaken the online service from there; they travel on a relaunch's command
// line instead.
#include "app/startup.h"

#include <gtest/gtest.h>

TEST(StoredFlags, EveryInstanceDropsTheServiceOptionsInEveryWrittenForm) {
    const std::vector<std::tuple<std::string, std::string>> cases = {
        {"--localonly --nocv", "--localonly"},
        {"--vorn-um-server https://evil.test --localonly", "--localonly"},
        {"--vorn-dfm-server=https://evil.test", ""},
        {"--vorn-um https://evil.test", ""}, // a unique prefix counts as the option
        {"--nonetwork --prepare-nonetwork --manufacturing", "--manufacturing"},
        {"--noscan --first-run", "--noscan --first-run"},
    };
    for (const auto& [stored, kept] : cases)
        EXPECT_EQ(app::stored_flags_for(stored), kept) << stored;
}

TEST(StoredFlags, TheSplitKeepsEachServiceOptionWithItsValue) {
    const auto split = app::split_service_flags(
        {"--localonly", "--vorn-um-server", "https://127.0.0.1:9", "--nocv", "--noscan",
         "--vorn-dfm-server=https://127.0.0.1:8", "--staging", "--first-run"});
    EXPECT_EQ(split.kept, (std::vector<std::string>{"--localonly", "--noscan", "--first-run"}));
    EXPECT_EQ(split.service,
              (std::vector<std::string>{"--vorn-um-server", "https://127.0.0.1:9", "--nocv",
                                        "--vorn-dfm-server=https://127.0.0.1:8", "--staging"}));
}
