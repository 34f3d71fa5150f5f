// Stored launcher flags come from a file every local user can write: an elevated instance
// leaves out those that redirect or weaken the online service.
#include "app/startup.h"

#include <gtest/gtest.h>

TEST(StoredFlags, AnElevatedInstanceDropsTheServiceOptionsInEveryWrittenForm) {
    const std::vector<std::tuple<std::string, std::string>> cases = {
        {"--localonly --nocv", "--localonly"},
        {"--vorn-um-server https://evil.test --localonly", "--localonly"},
        {"--vorn-dfm-server=https://evil.test", ""},
        {"--vorn-um https://evil.test", ""}, // a unique prefix counts as the option
        {"--nonetwork --prepare-nonetwork --manufacturing", "--manufacturing"},
        {"--noscan --first-run", "--noscan --first-run"},
    };
    for (const auto& [stored, kept] : cases) {
        EXPECT_EQ(app::stored_flags_for(stored, true), kept) << stored;
        EXPECT_EQ(app::stored_flags_for(stored, false), stored) << stored;
    }
}
