/*
 * Checks how minimum shared-memory settings get into a sysctl file for macOS. check_daw_mode tells
 * whether the file needs a change, prepare_daw_mode makes it, and SysctlConf holds the parsed
 * lines and raises single values. The files lie in temporary folders, so the machine's own
 * settings are not touched.
 */
#include "support/file_modes.h"
#include "support/settings_fixture.h"
#include "sw_bundle/daw_mode.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace sw_bundle;
using platform::Os;
using testsupport::read_file;
using testsupport::write_file;

TEST(DawMode, MissingKeysAreAddedAndLargerValuesKept) {
    testsupport::TempDir dir;
    const std::string conf = (dir / "sysctl.conf").string();
    // The CRLF ending is normalised, which makes the two comment lines equal, and the second is
    // dropped. The line without an equals sign stays, and so does shmmax, as 33554432 is above the
    // minimum of 16777216. Missing keys go to the end.
    write_file(
        conf,
        "# kernel tuning\r\n\nkern.sysv.shmmax=33554432\nkern.maxfiles = 1000\n# kernel tuning\nnoequals\n");
    EXPECT_TRUE(check_daw_mode(Os::MacOS, conf));
    EXPECT_FALSE(check_daw_mode(Os::Windows, conf));
    prepare_daw_mode(Os::MacOS, conf);
    EXPECT_EQ(read_file(conf),
              "# kernel tuning\n\nkern.sysv.shmmax=33554432\nkern.maxfiles = 1000\nnoequals\n"
              "kern.sysv.shmall=4194304\nkern.sysv.shmseg=4194304\nkern.sysv.shmmni=32\n"
              "kern.sysv.shmmin=1\n");
    // After one run there is nothing left to do, so preparing does not ask for itself again.
    EXPECT_FALSE(check_daw_mode(Os::MacOS, conf));
}

TEST(DawMode, FileThatMeetsTheMinimumsIsLeftAlone) {
    testsupport::TempDir dir;
    const std::string conf = (dir / "sysctl.conf").string();
    const std::string text = "kern.sysv.shmall=4194304\nkern.sysv.shmseg=4194304\nkern.sysv.shmmni=64\n"
                             "kern.sysv.shmmin=1\nkern.sysv.shmmax=16777216\n";
    write_file(conf, text);
    // The time stamp would reveal a rewrite with identical text, which comparing contents cannot.
    const auto before = std::filesystem::last_write_time(conf);
    EXPECT_FALSE(check_daw_mode(Os::MacOS, conf));
    prepare_daw_mode(Os::MacOS, conf);
    EXPECT_EQ(std::filesystem::last_write_time(conf), before);
    EXPECT_EQ(read_file(conf), text);
}

TEST(DawMode, SmallValuesRaisedSpacedKeysNotRecognisedBadValuesFail) {
    auto conf = SysctlConf::parse("kern.sysv.shmmni=16\nkern.sysv.shmseg = 4194304\n");
    EXPECT_TRUE(conf.make_sure_int_at_least("kern.sysv.shmmni", 32));
    EXPECT_EQ(conf.value("kern.sysv.shmmni"), std::optional<std::string>("32"));
    // The key is matched right up to the equals sign, so "shmseg =" does not count. A line is
    // appended although the spaced one already holds 4194304.
    EXPECT_TRUE(conf.make_sure_int_at_least("kern.sysv.shmseg", 4194304));
    EXPECT_EQ(conf.text(), "kern.sysv.shmmni=32\nkern.sysv.shmseg = 4194304\nkern.sysv.shmseg=4194304\n");

    testsupport::TempDir dir;
    const std::string bad = (dir / "bad.conf").string();
    write_file(bad, "kern.sysv.shmall=lots\n");
    EXPECT_THROW(check_daw_mode(Os::MacOS, bad), frame::KolvraneError);
    // The bad number is found before anything is written, so the file keeps its text.
    EXPECT_THROW(prepare_daw_mode(Os::MacOS, bad), frame::KolvraneError);
    EXPECT_EQ(read_file(bad), "kern.sysv.shmall=lots\n");

    const std::string missing = (dir / "created.conf").string();
    // A file that does not exist is treated as empty and created with the minimums.
    prepare_daw_mode(Os::MacOS, missing);
    EXPECT_EQ(SysctlConf::read(missing).value("kern.sysv.shmmax"), std::optional<std::string>("16777216"));
}

TEST(DawMode, SettingsFileIsWrittenWholeAndReadableByAllOnly) {
    testsupport::ScopedFileMask mask; // as the Launcher runs
    testsupport::TempDir dir;
    const std::string created = (dir / "created.conf").string();
    prepare_daw_mode(Os::MacOS, created);
    EXPECT_EQ(testsupport::mode_of(created), 0644u);

    // An existing file is replaced, not written through (another name of it keeps the old text),
    // and ends up rw-r--r-- whatever it had.
    const std::string conf = (dir / "sysctl.conf").string();
    write_file(conf, "kern.maxfiles=1000\n");
    std::filesystem::permissions(conf, std::filesystem::perms(0666));
    // Both names share one file at first. Writing in place would change the text under both, while
    // replacing it leaves the old text under this one.
    std::filesystem::create_hard_link(conf, dir / "other-name");
    prepare_daw_mode(Os::MacOS, conf);
    EXPECT_EQ(testsupport::mode_of(conf), 0644u);
    EXPECT_EQ(read_file(dir / "other-name"), "kern.maxfiles=1000\n");
    EXPECT_NE(read_file(conf).find("kern.sysv.shmmax=16777216"), std::string::npos);
    // The three entries are created.conf, sysctl.conf and other-name, so no temporary file is left
    // behind.
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()),
        3);
}
