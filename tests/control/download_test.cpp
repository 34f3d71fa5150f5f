// The download chain every component shares: versions on disk, the cached HTTPS download with
// its SHA-512 check, unpacking or storing, and the clean-up of older versions.
#include "control/flashsoft.h"
#include "control/launcher.h"
#include "control/panel.h"
#include "control/server.h"
#include "control_fixture.h"
#include "support/file_modes.h"
#include "toolkit/archive.h"

#include <algorithm>
#include <cctype>

using namespace controltest;
using control::Panel;

namespace {

// Directory iteration has no defined order, so the names are sorted to be comparable with a
// literal list. Dot entries and plain files are included, so a leftover working folder beside the
// versions makes such a comparison fail.
std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

TEST_F(ControlTest, DownloadedVersionsIgnoreStrayEntries) {
    Panel panel("kestra16");
    EXPECT_TRUE(panel.versions_downloaded().empty());
    EXPECT_EQ(panel.version_downloaded().str(), "0");

    // Two of these names are versions. ".unpack-3.0" merely ends in one and must not be taken for
    // an installed 3.0.
    for (const char* v : {"1.2.0", "1.10.0", "notes", ".unpack-3.0"})
        fs::create_directories(fs::path(panel.versions_folder) / v);
    // The name is a valid version above both folders, so if plain files counted, 9.9.9 would be
    // the installed version.
    testsupport::write_file(fs::path(panel.versions_folder) / "9.9.9", "a file, not a version folder");
    const auto versions = panel.versions_downloaded();
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0].str(), "1.2.0");
    // The order is numeric by component: 10 is above 2, although as text "1.10.0" sorts before
    // "1.2.0". The highest entry also counts as installed.
    EXPECT_EQ(versions[1].str(), "1.10.0");
    EXPECT_EQ(panel.version_installed().str(), "1.10.0");
}

TEST_F(ControlTest, RecordFieldsAndTheirChecks) {
    Panel panel("kestra16");
    // The slug is cut at its dashes: "panel" gives the type, "kestra16" the target, and
    // "extra-more" lands in neither. The two-character hash is accepted, so loading does not check
    // the digest's length.
    const Json record = {{"name", "Panel"},     {"slug", "panel-kestra16-extra-more"},
                         {"version", "2.0.0"},  {"url", "https://127.0.0.1/x.zip"},
                         {"hash_sha512", "ab"}, {"changes", ""}};
    panel.load_description(record);
    EXPECT_EQ(panel.type, "panel");
    EXPECT_EQ(panel.target_slug_str, "kestra16");
    EXPECT_EQ(panel.changes, control::kNoInformation);
    EXPECT_EQ(panel.to_string(), "Panel: 2.0.0");
    Json back = record;
    // An empty change text is replaced while loading, so this is the one field where data()
    // differs from the record.
    back["changes"] = control::kNoInformation;
    EXPECT_EQ(panel.data(), back);

    // Each key is taken out of a fresh copy, so one missing key must be enough to refuse the
    // record. "changes" may be empty, as above, but not absent.
    for (const char* key : {"name", "slug", "version", "url", "hash_sha512", "changes"}) {
        Json broken = record;
        broken.erase(key);
        EXPECT_THROW(panel.load_description(broken), control::ComponentRecordError) << key;
    }
    Json bad_version = record;
    bad_version["version"] = "2.x";
    EXPECT_THROW(panel.load_description(bad_version), control::ComponentRecordError);
}

TEST_F(ControlTest, DownloadUnpacksAndLeavesOneVersionFolder) {
    const fs::path zip = files / "panel.zip";
    write_zip(zip, {{"bin/panel", "#!/bin/sh\n", 0755}, {"readme.txt", "hello"}});
    Panel panel("kestra16");
    fs::create_directories(panel.version_folder("1.5.0"));
    panel.load_description(offer("panel-kestra16", "2.0.0", zip));

    ASSERT_TRUE(panel.download(ui));
    EXPECT_EQ(names(panel.versions_folder), std::vector<std::string>{"2.0.0"});
    EXPECT_EQ(testsupport::read_file(panel.version_folder("2.0.0", "readme.txt")), "hello");
    const auto perms = fs::status(panel.version_folder("2.0.0", "bin/panel")).permissions();
    EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(ui.starts, 1);
    // The list is compared whole, which also fixes the order: the file is reported as downloaded
    // before unpacking starts. UnpackedBytesAreTheVerifiedOnes hooks into that gap.
    EXPECT_EQ(ui.labels,
              (std::vector<std::string>{"Downloading Test panel-kestra16 2.0.0",
                                        "Downloaded Test panel-kestra16 2.0.0", "Decompressing .."}));
    EXPECT_EQ(ui.progress.back(), 100);
    EXPECT_EQ(sim->count("/software/panel/kestra16/2.0.0/panel.zip"), 1);

    // A second download of the same version comes from the cache.
    ASSERT_TRUE(panel.download());
    EXPECT_EQ(sim->count("/software/panel/kestra16/2.0.0/panel.zip"), 1);
}

TEST_F(ControlTest, CorruptDownloadKeepsTheOldVersion) {
    const fs::path zip = files / "panel.zip";
    write_zip(zip, {{"readme.txt", "new"}});
    Panel panel("kestra16");
    testsupport::write_file(panel.version_folder("1.5.0", "readme.txt"), "old");
    panel.load_description(offer("panel-kestra16", "2.0.0", zip));
    sim->corrupt_file("/software/panel/kestra16/2.0.0/panel.zip");

    EXPECT_FALSE(panel.download(ui));
    EXPECT_EQ(ui.labels.back(), "FAIL: Download file is CORRUPT!");
    // The failed attempt leaves neither a 2.0.0 folder nor a working folder, and the clean-up of
    // older versions has not run. If removal came before the check, a bad transfer would leave no
    // version at all.
    EXPECT_EQ(names(panel.versions_folder), std::vector<std::string>{"1.5.0"});
    EXPECT_EQ(testsupport::read_file(panel.version_folder("1.5.0", "readme.txt")), "old");
    EXPECT_EQ(panel.version_installed().str(), "1.5.0");
}

TEST_F(ControlTest, UnpackedBytesAreTheVerifiedOnes) {
    const fs::path good = files / "good" / "panel.zip";
    const fs::path evil = files / "evil" / "panel.zip";
    write_zip(good, {{"readme.txt", "good"}});
    write_zip(evil, {{"readme.txt", "evil"}});
    // Whoever may write the cache swaps the file once it has been checked.
    struct SwappingUI : RecordingUI {
        // Has to be set before download() is called, because invoking an empty std::function
        // throws.
        std::function<void()> swap;
        void set_progress_label(const std::string& label) override {
            RecordingUI::set_progress_label(label);
            // download() calls this in the middle of its own run. "Downloading ..." does not have
            // this prefix, so the swap waits for the second label, just ahead of unpacking.
            if (label.starts_with("Downloaded"))
                swap();
        }
    } swapping;
    Panel panel("kestra16");
    panel.load_description(offer("panel-kestra16", "2.0.7", good));
    swapping.swap = [&] {
        fs::copy_file(evil, fs::path(panel.cache_folder()) / "panel.zip",
                      fs::copy_options::overwrite_existing);
    };
    ASSERT_TRUE(panel.download(swapping)) << swapping.labels.back();
    // This text can come out only if unpacking uses the bytes that were hashed; opening the cached
    // path again would give "evil".
    EXPECT_EQ(testsupport::read_file(panel.version_folder("2.0.7", "readme.txt")), "good");

    // The service may state the digest in capitals.
    std::transform(panel.hash_sha512->begin(), panel.hash_sha512->end(), panel.hash_sha512->begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // After the swap the cache holds the other archive, so both folders go. That forces a new
    // transfer, checked against the upper-case digest, and the text read afterwards cannot be left
    // from the first run.
    fs::remove_all(panel.versions_folder);
    fs::remove_all(panel.cache_folder());
    ASSERT_TRUE(panel.download(ui)) << ui.labels.back();
    EXPECT_EQ(testsupport::read_file(panel.version_folder("2.0.7", "readme.txt")), "good");
}

TEST_F(ControlTest, WhatIsInstalledIsWritableByItsOwnerOnly) {
    testsupport::ScopedFileMask mask; // as the Launcher runs
    const fs::path zip = files / "server.zip";
    // The archive asks for more than is granted: dropping write access for group and others turns
    // 0777 into 0755 and 0666 into 0644, the modes expected below.
    write_zip(zip, {{"bin/KolvraneAudioServer", "x", 0777}, {"data/notes.txt", "n", 0666}});
    control::Server server;
    server.load_description(offer("managerserver", "1.6.57", zip));
    ASSERT_TRUE(server.download(ui)) << ui.labels.back();
    EXPECT_EQ(testsupport::writable_by_others(server.folder), std::vector<std::string>{});
    EXPECT_EQ(testsupport::mode_of(server.versions_folder), 0755u);
    EXPECT_EQ(testsupport::mode_of(server.cache_folder()), 0755u);
    EXPECT_EQ(testsupport::mode_of(server.version_folder("1.6.57", "bin")), 0755u);
    EXPECT_EQ(testsupport::mode_of(server.version_folder("1.6.57", "bin/KolvraneAudioServer")), 0755u);
    EXPECT_EQ(testsupport::mode_of(server.version_folder("1.6.57", "data/notes.txt")), 0644u);
    EXPECT_EQ(names(server.versions_folder), std::vector<std::string>{"1.6.57"}); // no private copies left

    // Folders an older Launcher left open are tightened before anything goes into them.
    for (const auto& folder : {fs::path(server.folder), fs::path(server.versions_folder)})
        fs::permissions(folder, fs::perms(0777));
    server.load_description(offer("managerserver", "1.7.7", zip));
    ASSERT_TRUE(server.download(ui));
    EXPECT_EQ(testsupport::writable_by_others(server.folder), std::vector<std::string>{});

    // The Launcher's package: its folder keeps the shared stores' rights, its versions do not.
    control::Launcher launcher;
    launcher.load_description(offer("kolvranelauncher", "1.1.0", file("setup.msi", "msi bytes")));
    ASSERT_TRUE(launcher.download(ui));
    EXPECT_EQ(testsupport::writable_by_others(launcher.versions_folder), std::vector<std::string>{});
    EXPECT_EQ(testsupport::mode_of(launcher.version_folder("1.1.0", "setup.msi")), 0644u);
    EXPECT_EQ(testsupport::mode_of(frame::locations().kolvrane_folder) & 02, 0u); // the test's own folder
}

TEST_F(ControlTest, UnknownArchiveTypeEndsTheInstallationAndKeepsTheOldVersion) {
    Panel panel("kestra16");
    testsupport::write_file(panel.version_folder("1.5.0", "readme.txt"), "old");
    panel.load_description(offer("panel-kestra16", "2.0.0", file("notes.txt", "no archive")));
    // An archive type that cannot be unpacked is reported by an exception, not by the false that a
    // corrupt transfer gives. No 2.0.0 or working folder may remain after it.
    EXPECT_THROW(panel.download(), toolkit::ArchiveError);
    EXPECT_EQ(names(panel.versions_folder), std::vector<std::string>{"1.5.0"});
}

TEST_F(ControlTest, StoredDownloadTakesItsNameFromTheUrl) {
    struct Case {
        bool no_network;
        bool left_in_cache;
    };
    // Without NONETWORK the stored file leaves the cache; with it the cached copy has to stay.
    for (const Case c : {Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(c.no_network);
        settingskit::settings().set("NONETWORK", c.no_network);
        control::Launcher launcher;
        fs::create_directories(launcher.version_folder("0.9.0"));
        // The query part names the stored file: "x%20y.msi" decodes to "x y.msi", while the cache
        // uses "setup.msi" from the URL path.
        launcher.load_description(
            offer("kolvranelauncher", "1.1.0", file("setup.msi", "msi bytes"), "", "?file=x%20y.msi"));
        ASSERT_TRUE(launcher.download());
        const fs::path stored = launcher.version_folder("1.1.0", "x y.msi");
        EXPECT_EQ(testsupport::read_file(stored), "msi bytes");
        EXPECT_EQ(fs::status(stored).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                        fs::perms::group_read | fs::perms::others_read);
        EXPECT_EQ(fs::exists(fs::path(launcher.cache_folder()) / "setup.msi"), c.left_in_cache);
        EXPECT_EQ(names(launcher.versions_folder), std::vector<std::string>{"1.1.0"});
        fs::remove_all(launcher.folder);
    }
}

TEST(StoredFileName, UrlRule) {
    // A "file" or "name" query value is used ahead of the last path segment, and percent escapes
    // are decoded, also with lower-case hex digits: "A%2bB.dmg" gives "A+B.dmg".
    const std::pair<const char*, const char*> cases[] = {
        {"https://h/software/a/b/1.0/setup.msi", "setup.msi"},
        {"https://h/download/?file=x%20y.msi", "x y.msi"},
        {"https://h/get?id=3&name=driver.exe", "driver.exe"},
        {"https://h/files/A%2bB.dmg", "A+B.dmg"},
    };
    for (const auto& [url, name] : cases)
        EXPECT_EQ(control::stored_file_name(url), name) << url;
    // The decoded name is what counts: "..%2F..%2Fevil.msi" becomes "../../evil.msi", which would
    // climb out of the version folder. The second is a bare parent reference, and the third leaves
    // no name at all.
    for (const char* unsafe : {"https://h/x/..%2F..%2Fevil.msi", "https://h/x/?file=..", "https://h/x/"})
        EXPECT_THROW(control::stored_file_name(unsafe), frame::KolvraneError) << unsafe;
}

TEST_F(ControlTest, NoProgressTargetStillCompletes) {
    const fs::path zip = files / "flash.zip";
    write_zip(zip, {{"tool.bin", "x"}});
    control::Flashsoft flash("station");
    EXPECT_TRUE(fs::is_directory(flash.versions_folder));
    flash.load_description(offer("flashsoft-station", "3.0", zip));
    EXPECT_TRUE(flash.install());
    EXPECT_EQ(flash.version_installed().str(), "3.0");
    EXPECT_TRUE(fs::exists(flash.version_folder("3.0", "tool.bin")));
    // The constructor already creates folders, as the check above shows, so a target that would
    // lead out of the component's place has to be refused there.
    EXPECT_THROW(control::Flashsoft("../outside"), frame::KolvraneError);
}
