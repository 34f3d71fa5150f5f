// Archive type detection and extraction, including archives built to escape the destination.
#include "frame/log.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "toolkit/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;
using toolkit::ArchiveError;
using toolkit::ArchiveType;

namespace {

// One archive entry to be written. The kind decides which fields count: content is for files,
// target for the two kinds of link, and a folder gets 0755 whatever its mode says.
struct Member {
    std::string name;
    std::string content;
    char kind = 'f'; // f file, d folder, l symbolic link, h hard link
    std::string target;
    int mode = 0644;
};

Member file(std::string name, std::string content, int mode = 0644) {
    return {std::move(name), std::move(content), 'f', "", mode};
}
Member folder(std::string name) {
    return {std::move(name), "", 'd', "", 0755};
}
Member symlink(std::string name, std::string target) {
    return {std::move(name), "", 'l', std::move(target), 0777};
}
Member hardlink(std::string name, std::string target) {
    return {std::move(name), "", 'h', std::move(target), 0644};
}

// Names the test instances. The default branch stands for tbz, so a new archive type would need
// its own case here.
const char* format_name(ArchiveType type) {
    switch (type) {
    case ArchiveType::zip:
        return "zip";
    case ArchiveType::tgz:
        return "tgz";
    default:
        return "tbz";
    }
}

// Writes the members in the given order and with their names unchanged, so "../x" really ends up
// in the archive. The order matters where a link must come before the file that is written through
// it. Throws if the file cannot be opened or a header is refused.
void write_archive(const fs::path& path, ArchiveType type, const std::vector<Member>& members) {
    archive* a = archive_write_new();
    if (type == ArchiveType::zip) {
        archive_write_set_format_zip(a);
    } else {
        // Plain tar entries, with pax headers added where an entry needs them.
        archive_write_set_format_pax_restricted(a);
        if (type == ArchiveType::tgz)
            archive_write_add_filter_gzip(a);
        else
            archive_write_add_filter_bzip2(a);
    }
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a));
    for (const auto& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_perm(e, m.kind == 'd' ? 0755 : m.mode);
        // A fixed time keeps the archives independent of the clock.
        archive_entry_set_mtime(e, 1600000000, 0);
        switch (m.kind) {
        case 'd':
            archive_entry_set_filetype(e, AE_IFDIR);
            break;
        case 'l':
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, m.target.c_str());
            break;
        // libarchive has no file type for hard links: the entry is a regular file with a link
        // target, and it carries no data.
        case 'h':
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_hardlink(e, m.target.c_str());
            break;
        default:
            archive_entry_set_filetype(e, AE_IFREG);
            // The size goes into the header, so it must be known before the header is written.
            archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
        }
        if (archive_write_header(a, e) != ARCHIVE_OK)
            throw std::runtime_error(archive_error_string(a));
        if (m.kind == 'f' && !m.content.empty())
            archive_write_data(a, m.content.data(), m.content.size());
        archive_entry_free(e);
    }
    // Closing writes out what the compression still holds; without it the archive would be cut
    // short.
    archive_write_close(a);
    archive_write_free(a);
}

// Gives paths relative to the folder, sorted because the iteration order is not fixed. Symbolic
// links are listed but not entered. A missing folder gives an empty list, so "never created" and
// "left empty" look the same to the tests.
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> out;
    if (!fs::exists(folder))
        return out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        out.push_back(entry.path().lexically_relative(folder).string());
    std::sort(out.begin(), out.end());
    return out;
}

using testsupport::LogCapture;

TEST(ArchiveType, ContentDecidesBeforeName) {
    testsupport::TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        ArchiveType type;
    };
    // Known leading bytes win over the name: "a.zip" with gzip content is tgz. The name decides
    // when the content says nothing: "a.tar.gz" holding "text" is tgz too. The gzip literals end
    // at their \x00, so these files hold three bytes, while the zip ones are given their length.
    const Case cases[] = {
        {"a.zip", "\x1f\x8b\x08\x00", ArchiveType::tgz},
        {"a.tar.gz", std::string("PK\x03\x04", 4), ArchiveType::zip},
        {"a.tar.bz2", "\x1f\x8b\x08\x00", ArchiveType::tgz},
        {"a.bin", "BZh9", ArchiveType::tbz},
        {"a.tar.bz", "text", ArchiveType::tbz},
        {"a.tbz", "", ArchiveType::tbz},
        {"a.tar.bz2", "text", ArchiveType::tbz},
        {"a.tar.gz", "text", ArchiveType::tgz},
        {"a.tgz", "x", ArchiveType::tgz},
        {"a.zip", std::string("PK\x05\x06", 4), ArchiveType::zip},
    };
    for (const auto& c : cases) {
        fs::path path = dir / c.name;
        testsupport::write_file(path, c.bytes);
        EXPECT_EQ(toolkit::get_archive_type(path.string()), c.type) << c.name;
    }
    // Neither content nor name helps here, so the error must give the full path.
    testsupport::write_file(dir / "notes.txt", "hello");
    try {
        toolkit::get_archive_type((dir / "notes.txt").string());
        ADD_FAILURE() << "no error";
    } catch (const ArchiveError& e) {
        EXPECT_EQ(std::string(e.what()), "Unknown archive type for: " + (dir / "notes.txt").string());
    }
    // The name alone is not enough when the file cannot be read.
    EXPECT_THROW(toolkit::get_archive_type((dir / "missing.zip").string()), ArchiveError);
}

class ExtractArchive : public ::testing::TestWithParam<ArchiveType> {
protected:
    // Both tar formats share the name "pack.tar.x", so extraction has to find the compression from
    // the content.
    fs::path archive_path() const {
        return m_root / (std::string("pack.") + (GetParam() == ArchiveType::zip ? "zip" : "tar.x"));
    }
    // Two levels below the root and not created beforehand. From here "../../outside" leads
    // exactly to outside().
    fs::path destination() const { return m_root / "dest/version"; }
    fs::path outside() const { return m_root / "outside"; }
    // The folder must exist, so that an escaping write would succeed and be noticed instead of
    // failing for lack of a folder.
    void SetUp() override { fs::create_directories(outside()); }

    testsupport::TempDir m_root;
};

INSTANTIATE_TEST_SUITE_P(Formats, ExtractArchive,
                         ::testing::Values(ArchiveType::zip, ArchiveType::tgz, ArchiveType::tbz),
                         [](const auto& info) { return std::string(format_name(info.param)); });

// "./run.sh" must arrive as "run.sh" with its execute bit, and a link that stays inside the
// destination is allowed.
TEST_P(ExtractArchive, UnpacksFilesFoldersPermissionsAndInnerLinks) {
    write_archive(archive_path(), GetParam(),
                  {folder("sub/"), file("sub/a.txt", "alpha"), file("./run.sh", "#!/bin/sh\n", 0755),
                   symlink("link", "sub/a.txt")});
    LogCapture log;
    toolkit::extract_archive(archive_path().string(), destination().string());
    EXPECT_EQ(log.text().find("[E "), std::string::npos) << log.text(); // the system's tar did the work
    EXPECT_EQ(listing(destination()), (std::vector<std::string>{"link", "run.sh", "sub", "sub/a.txt"}));
    EXPECT_EQ(testsupport::read_file(destination() / "sub/a.txt"), "alpha");
    EXPECT_EQ(testsupport::read_file(destination() / "link"), "alpha");
    // read_file follows the link, so only this check tells a link from a copy of the file.
    EXPECT_TRUE(fs::is_symlink(destination() / "link"));
    EXPECT_NE(fs::status(destination() / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_P(ExtractArchive, RefusesEntriesLeavingTheDestination) {
    // Must live as long as the cases, which keep a pointer into its text.
    const std::string absolute = (outside() / "abs.txt").string();
    struct Case {
        const char* what;
        std::vector<Member> members;
        const char* refused;
    };
    // Each case names the entry that the error must quote. For links that lead out it is the link
    // itself. The link "in" stays inside and is acceptable, so there the file written through it
    // is refused. In the cases with "ok.txt" a sound entry comes first, which shows that the whole
    // list is checked before extraction starts.
    std::vector<Case> cases = {
        {"zip slip", {file("ok.txt", "fine"), file("../x", "evil")}, "../x"},
        {"deeper slip", {file("sub/../../x", "evil")}, "sub/../../x"},
        {"absolute path", {file("ok.txt", "fine"), file(absolute, "evil")}, absolute.c_str()},
        {"absolute link then write through it",
         {symlink("evil", outside().string()), file("evil/x", "evil")},
         "evil"},
        {"relative link out then write through it",
         {symlink("evil", "../../outside"), file("evil/x", "evil")},
         "evil"},
        {"write through an inner link", {folder("sub/"), symlink("in", "sub"), file("in/x", "y")}, "in/x"},
    };
    // Hard links are a tar kind of entry, so zip is left out.
    if (GetParam() != ArchiveType::zip)
        cases.push_back({"hard link out", {hardlink("h", "../outside/secret")}, "h"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without a destination, so the empty listing below cannot be about
        // leftovers of an earlier one.
        fs::remove_all(m_root / "dest");
        write_archive(archive_path(), GetParam(), c.members);
        LogCapture log;
        try {
            toolkit::extract_archive(archive_path().string(), destination().string());
            ADD_FAILURE() << "no error";
        } catch (const ArchiveError& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("\"") + c.refused + "\""), std::string::npos)
                << e.what();
        }
        EXPECT_NE(log.text().find("[E "), std::string::npos);
        EXPECT_EQ(listing(outside()), std::vector<std::string>{});
        EXPECT_EQ(listing(destination()), std::vector<std::string>{}); // refused before anything is written
    }
}

TEST_P(ExtractArchive, RemovesLinksThatLeaveThroughOtherLinks) {
    // Each name looks harmless; together "x" points at the destination's parent.
    write_archive(archive_path(), GetParam(), {symlink("l", "."), symlink("x", "l/..")});
    EXPECT_THROW(toolkit::extract_archive(archive_path().string(), destination().string()), ArchiveError);
    // symlink_status looks at the link and not at its target, so a link left behind would be
    // found.
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination() / "x")));
    EXPECT_EQ(listing(outside()), std::vector<std::string>{});
}

TEST_P(ExtractArchive, DamagedArchiveIsAnError) {
    std::string head = GetParam() == ArchiveType::zip   ? std::string("PK\x03\x04", 4)
                       : GetParam() == ArchiveType::tgz ? std::string("\x1f\x8b\x08\x00", 4)
                                                        : std::string("BZh9");
    // The right first bytes followed by filler: the type is recognised, so the failure has to come
    // from the extraction.
    testsupport::write_file(archive_path(), head + std::string(300, '\x5a'));
    EXPECT_THROW(toolkit::extract_archive(archive_path().string(), destination().string()), ArchiveError);
}

TEST(ExtractTarball, FallsBackToTheBuiltInReaderWhenTarFails) {
    testsupport::TempDir root;
    fs::path pack = root / "pack.tgz";
    write_archive(pack, ArchiveType::tgz, {file("bin/tool", "#!/bin/sh\n", 0755), file("notes.txt", "n")});
    // Two ways to fail: "false" runs and reports failure, while the other program cannot be
    // started at all. Both must lead to the built-in reader.
    for (const char* program : {"false", "/nonexistent/tar"}) {
        SCOPED_TRACE(program);
        // A destination for each program, dest/false and dest/tar, so files from the first round
        // cannot make the second one pass.
        fs::path dest = root / "dest" / fs::path(program).filename();
        LogCapture log;
        toolkit::detail::extract_archive(pack.string(), dest.string(), program);
        EXPECT_EQ(testsupport::read_file(dest / "notes.txt"), "n");
        EXPECT_NE(fs::status(dest / "bin/tool").permissions() & fs::perms::owner_exec, fs::perms::none);
        EXPECT_NE(log.text().find("[E "), std::string::npos); // the tool's failure is logged
    }
}

} // namespace
