// The one installation at a time across processes: a lock that another open handle holds (as
// another program does) refuses with its holder's words, a planted link is never followed, and
// junk in the lock file never reaches a message whole.
#include "platform/raw_file.h"
#include "support/temp_dir.h"
#include "update/installation_slot.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

struct OtherHolder {
    platform::RawFile file;
    explicit OtherHolder(const std::string& words) {
        fs::create_directories(fs::path(update::installation_lock_path()).parent_path());
        EXPECT_TRUE(file.open_rw(update::installation_lock_path()));
        EXPECT_TRUE(file.try_lock());
        EXPECT_TRUE(file.replace_contents(words));
    }
};

TEST(InstallationSlot, AnotherHoldersLockRefusesWithItsWordsUntilItGoes) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"An update from kolvrane-cli\n", "An update from kolvrane-cli"},
        {"", "An installation in another program"},
        {"two\nlines", "two"},
        {"bell\a and <b>markup</b>" + std::string(400, 'x'),
         "bell and <b>markup</b>" + std::string(177, 'x')},
    };
    for (const auto& [words, shown] : cases) {
        {
            OtherHolder other(words);
            std::string running;
            EXPECT_FALSE(update::try_begin_installation("The update of Kestra 16 software", &running));
            EXPECT_EQ(running, shown);
            EXPECT_EQ(update::installation_running(), std::optional<std::string>(shown));
        }
        EXPECT_FALSE(update::installation_running());
    }
    // Held here, another handle cannot take it, and sees this process's words.
    {
        auto lease = update::try_begin_installation("Adding drivers");
        ASSERT_TRUE(lease);
        platform::RawFile other;
        ASSERT_TRUE(other.open_rw(update::installation_lock_path()));
        EXPECT_FALSE(other.try_lock());
        std::string text;
        ASSERT_TRUE(other.read_from_start(text, 100));
        EXPECT_EQ(text, "Adding drivers\n");
    }
    platform::RawFile after;
    ASSERT_TRUE(after.open_rw(update::installation_lock_path()));
    EXPECT_TRUE(after.try_lock());
}

TEST(InstallationSlot, APlantedLinkIsNotFollowedAndTheProcessSlotStillHolds) {
    testsupport::TempDir dir;
    const fs::path target = dir / "target";
    testsupport::write_file(target, "keep");
    const fs::path lock = update::installation_lock_path();
    fs::create_directories(lock.parent_path());
    fs::remove(lock);
    fs::create_symlink(target, lock);
    {
        auto lease = update::try_begin_installation("Adding drivers");
        ASSERT_TRUE(lease);
        std::string running;
        EXPECT_FALSE(update::try_begin_installation("another", &running));
        EXPECT_EQ(running, "Adding drivers");
    }
    EXPECT_EQ(testsupport::read_file(target), "keep");
    fs::remove(lock);
    EXPECT_TRUE(update::try_begin_installation("another"));
}

} // namespace
