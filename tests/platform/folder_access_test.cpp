// Software folders writable only by their owner: the POSIX rules on this machine's file system
// and, with fakes, as root and on Windows.
#include "platform/folder_access.h"
#include "support/file_modes.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>

namespace fs = std::filesystem;
using namespace platform;
using testsupport::mode_of;

namespace {

// Each call asks for the system's implementation anew. The temporary pointer lives to the end of
// the full expression, so posix()->publish(...) is valid without keeping it.
std::shared_ptr<FolderAccess> posix() {
    return system_folder_access();
}

// A file system in memory, seen by a process of `euid`, started by user 1000.
struct FakePosix : PosixFileOps {
    // Keyed by full path and sorted. Nothing checks that a parent exists, so a test may add only
    // the entries it cares about.
    std::map<std::string, PosixEntry> entries;
    std::vector<std::string> calls;
    // Root by default. A test for an ordinary user sets 1000, the number invoking_user reports.
    unsigned euid = 0;

    void add(const std::string& path, bool folder, unsigned mode, unsigned uid) {
        // The group gets the same number as the owner. The mode holds permission bits only, which
        // is why tests compare it directly with values such as 0755.
        entries[path] = PosixEntry{folder, false, mode, uid, uid};
    }
    // Hands out a copy: an entry the caller looked up earlier does not follow a later chmod or
    // lchown.
    std::optional<PosixEntry> lstat(const std::string& path) override {
        auto it = entries.find(path);
        return it == entries.end() ? std::nullopt : std::optional(it->second);
    }
    int mkdir(const std::string& path, unsigned mode) override {
        calls.push_back("mkdir " + path);
        // The error is the return value, not errno, and the entry already there keeps its mode and
        // owner.
        if (entries.count(path))
            return EEXIST;
        // The new folder belongs to the effective user and gets the mode as passed, with no file
        // mask applied. Under euid 0 it therefore starts as root's, and only a later lchown can
        // make it the user's.
        add(path, true, mode, euid);
        return 0;
    }
    int chmod(const std::string& path, unsigned mode) override {
        calls.push_back("chmod " + path + " " + std::to_string(mode));
        // Nobody's rights are checked here, so an unchanged mode in a test means that chmod was
        // not called, not that it was refused. A path that is not in the map throws
        // std::out_of_range.
        entries.at(path).mode = mode;
        return 0;
    }
    int lchown(const std::string& path, unsigned uid, unsigned gid) override {
        calls.push_back("chown " + path + " " + std::to_string(uid));
        entries.at(path).uid = uid;
        entries.at(path).gid = gid;
        return 0;
    }
    int remove_tree(const std::string& path) override {
        calls.push_back("remove " + path);
        // Takes the folder and everything below it. The added slash keeps siblings with the same
        // beginning: removing /a/1 must not take /a/1.0.
        std::erase_if(entries,
                      [&](const auto& e) { return e.first == path || e.first.starts_with(path + "/"); });
        return 0;
    }
    std::vector<std::string> children(const std::string& path) override {
        std::vector<std::string> out;
        // Direct children only: the search for another slash starts behind the separator. For
        // /shared/server (14 characters) it starts at 15, so /shared/server/9.9 is listed, while
        // /shared/server/9.9/planted has a slash at 18 and is left out.
        for (const auto& [p, e] : entries)
            if (p.starts_with(path + "/") && p.find('/', path.size() + 1) == std::string::npos)
                out.push_back(p);
        return out;
    }
    unsigned effective_uid() override { return euid; }
    unsigned effective_gid() override { return euid; }
    // Fixed whatever euid is, so that under root the invoking user (1000) and the effective user
    // (0) can be told apart.
    std::pair<unsigned, unsigned> invoking_user() override { return {1000, 1000}; }
};

} // namespace

TEST(PosixFolderAccess, CreatesAndTightensOnThisFileSystem) {
    testsupport::ScopedFileMask mask; // as the Launcher runs
    testsupport::TempDir dir;
    const fs::path versions = dir / "component/servers";
    // Neither component nor servers exists yet. The missing parent has to come out with the same
    // 0755 as the folder asked for, or others could swap the folder inside it.
    posix()->make_owner_only(versions.string(), FolderOwner::Administrators);
    EXPECT_EQ(mode_of(dir / "component"), 0755u);
    EXPECT_EQ(mode_of(versions), 0755u);

    // A folder an older Launcher left open to everybody.
    const fs::path open = dir / "open";
    fs::create_directories(open / "1.0/bin");
    testsupport::write_file(open / "1.0/bin/tool", "x");
    // Set explicitly, because the mode a file is created with is cut by the process's file mask,
    // while fs::permissions sets exactly these bits.
    fs::permissions(open / "1.0/bin/tool", fs::perms(0777));
    testsupport::write_file(open / "1.0/notes", "x");
    fs::permissions(open / "1.0/notes", fs::perms(0666));
    for (const auto& folder : {open, open / "1.0", open / "1.0/bin"})
        fs::permissions(folder, fs::perms(0777));
    // The link points at a file inside the tree. Tightening has to leave the link itself in place,
    // as the is_symlink check below confirms.
    fs::create_symlink(open / "1.0/notes", open / "link");
    posix()->make_owner_only(open.string(), FolderOwner::User);
    // Comparing the whole list rather than its size makes a failure print the paths that are still
    // open.
    EXPECT_EQ(testsupport::writable_by_others(open), std::vector<std::string>{});
    // Only the write bits of group and others go: 0777 becomes 0755 and 0666 becomes 0644. Execute
    // bits are neither lost on the tool nor added to the notes.
    EXPECT_EQ(mode_of(open / "1.0/bin/tool"), 0755u);
    EXPECT_EQ(mode_of(open / "1.0/notes"), 0644u);
    EXPECT_TRUE(fs::is_symlink(open / "link"));

    // Never through a link, never onto a file.
    fs::create_directory_symlink(open, dir / "elsewhere");
    testsupport::write_file(dir / "plain", "x");
    // One link to a real folder and one plain file: both must be refused although something exists
    // at the path.
    for (const char* bad : {"elsewhere", "plain"}) {
        try {
            posix()->make_owner_only((dir / bad).string(), FolderOwner::User);
            // ADD_FAILURE lets the loop go on to the second path, where FAIL would leave the test.
            ADD_FAILURE() << bad;
        } catch (const FolderAccessError& e) {
            // The message has to name the path, so that the user can tell which folder stopped the
            // work.
            EXPECT_NE(std::string(e.what()).find((dir / bad).string()), std::string::npos) << e.what();
        }
    }
}

TEST(PosixFolderAccess, PrivateFoldersArePublishedWithoutWriteRightsForOthers) {
    testsupport::ScopedFileMask mask;
    testsupport::TempDir dir;
    const fs::path staging = dir / ".unpack-1.0";
    posix()->create_private(staging.string());
    EXPECT_EQ(mode_of(staging), 0700u);
    // A folder that already exists is an error, not something to reuse: its contents and open
    // handles could come from somebody else.
    EXPECT_THROW(posix()->create_private(staging.string()), FolderAccessError);

    fs::create_directories(staging / "lib");
    fs::permissions(staging / "lib", fs::perms(0777));
    testsupport::write_file(staging / "lib/run", "x");
    fs::permissions(staging / "lib/run", fs::perms(0777));
    testsupport::write_file(staging / "lib/data", "x");
    fs::permissions(staging / "lib/data", fs::perms(0666));
    // Works in place under the same path. The top folder is opened for reading (0700 to 0755),
    // while the entries below lose write rights for group and others.
    posix()->publish(staging.string(), FolderOwner::Administrators);
    EXPECT_EQ(mode_of(staging), 0755u);
    EXPECT_EQ(mode_of(staging / "lib"), 0755u);
    EXPECT_EQ(mode_of(staging / "lib/run"), 0755u);
    EXPECT_EQ(mode_of(staging / "lib/data"), 0644u);
}

TEST(PosixFolderAccess, SystemFoldersAndTheSharedRoot) {
    testsupport::ScopedFileMask mask;
    testsupport::TempDir dir;
    fs::create_directory(dir / "existing");
    // Group-writable on purpose: a create_folders that tightened every folder on its way would
    // turn this into 0755 and fail the check below.
    fs::permissions(dir / "existing", fs::perms(0775));
    posix()->create_folders((dir / "existing/Plug-Ins/VST3").string());
    EXPECT_EQ(mode_of(dir / "existing"), 0775u); // not ours to change
    EXPECT_EQ(mode_of(dir / "existing/Plug-Ins"), 0755u);
    EXPECT_EQ(mode_of(dir / "existing/Plug-Ins/VST3"), 0755u);

    fs::create_directory(dir / "shared");
    fs::permissions(dir / "shared", fs::perms(0777));
    EXPECT_TRUE(posix()->make_shared_root((dir / "shared").string()));
    // The sticky bit is added to 0777. Everybody may still create entries in the shared root, but
    // only an entry's owner, the root folder's owner or root may delete or rename it.
    EXPECT_EQ(mode_of(dir / "shared"), 01777u);
    // A root that is not writable by everybody is accepted as it stands: the call succeeds and
    // 0775 gets no sticky bit.
    EXPECT_TRUE(posix()->make_shared_root((dir / "existing").string()));
    EXPECT_EQ(mode_of(dir / "existing"), 0775u);
}

TEST(PosixFolderAccess, RootHandsFoldersToTheirOwner) {
    FakePosix fake;
    // The test reads its results back from the fake, so both must work on the same object. It is
    // declared first and thus outlives the access object.
    PosixFolderAccess access(fake);
    fake.add("/shared", true, 01777, 1000);

    // A user's folder made by an elevated instance is the user's.
    access.make_owner_only("/shared/panel/cache", FolderOwner::User);
    // The fake's mkdir made both folders as uid 0, so 1000 here proves that the new parent was
    // handed over as well as the folder itself.
    EXPECT_EQ(fake.entries.at("/shared/panel").uid, 1000u);
    EXPECT_EQ(fake.entries.at("/shared/panel/cache").uid, 1000u);
    EXPECT_EQ(fake.entries.at("/shared/panel/cache").mode, 0755u);

    // An administrators' folder the user made open: root's now, and only root's and its own
    // entries stay.
    fake.add("/shared/server", true, 0777, 1000);
    fake.add("/shared/server/1.0", true, 0777, 1000);
    fake.add("/shared/server/1.0/tool", false, 0777, 1000);
    // Already 0755, so its mode gives no reason to act. It has to go because of its owner alone.
    fake.add("/shared/server/9.9", true, 0755, 1001);
    fake.add("/shared/server/9.9/planted", false, 0755, 1001);
    fake.add("/shared/server/root.txt", false, 0644, 0);
    access.make_owner_only("/shared/server", FolderOwner::Administrators);
    EXPECT_EQ(fake.entries.at("/shared/server").uid, 0u);
    EXPECT_EQ(fake.entries.at("/shared/server").mode, 0755u);
    // An entry of a foreign owner goes with all that is below it, since that owner could change
    // the contents at any time.
    EXPECT_FALSE(fake.entries.count("/shared/server/9.9"));
    EXPECT_FALSE(fake.entries.count("/shared/server/9.9/planted"));
    EXPECT_FALSE(fake.entries.count("/shared/server/1.0")); // the user's, not root's
    EXPECT_TRUE(fake.entries.count("/shared/server/root.txt"));

    // Unpacked as root: everything is handed to the folder's owner.
    fake.add("/shared/panel/cache/x", true, 0700, 0);
    fake.add("/shared/panel/cache/x/bin", false, 0775, 501); // an archive's owner
    // Unlike make_owner_only, publish keeps entries of other owners and hands them over: bin goes
    // from 501 to 1000 and from 0775 to 0755, and is not removed.
    access.publish("/shared/panel/cache/x", FolderOwner::User);
    EXPECT_EQ(fake.entries.at("/shared/panel/cache/x").uid, 1000u);
    EXPECT_EQ(fake.entries.at("/shared/panel/cache/x").mode, 0755u);
    EXPECT_EQ(fake.entries.at("/shared/panel/cache/x/bin").uid, 1000u);
    EXPECT_EQ(fake.entries.at("/shared/panel/cache/x/bin").mode, 0755u);
}

TEST(PosixFolderAccess, AnotherUsersFolderStopsTheInstallation) {
    FakePosix fake;
    // Now the process is the invoking user itself, without root's right to give files away.
    fake.euid = 1000;
    PosixFolderAccess access(fake);
    fake.add("/shared/panel", true, 0777, 1001);
    try {
        access.make_owner_only("/shared/panel", FolderOwner::User);
        FAIL() << "taken over without rights";
    } catch (const FolderAccessError& e) {
        EXPECT_NE(std::string(e.what()).find("/shared/panel"), std::string::npos);
    }
    // The refusal has to come before any change. The fake would have allowed the chmod, so 0777
    // shows that none was tried.
    EXPECT_EQ(fake.entries.at("/shared/panel").mode, 0777u);
    // The user's own open folder loses the others' entries.
    fake.add("/shared/mine", true, 0777, 1000);
    fake.add("/shared/mine/theirs", false, 0644, 1001);
    fake.add("/shared/mine/ours", false, 0666, 1000);
    // With the folder already the user's own, the entry of 1001 is removed although its mode is
    // harmless, and the user's file is kept and cut from 0666 to 0644.
    access.make_owner_only("/shared/mine", FolderOwner::User);
    EXPECT_FALSE(fake.entries.count("/shared/mine/theirs"));
    EXPECT_EQ(fake.entries.at("/shared/mine/ours").mode, 0644u);
}

namespace {

struct FakeAcl : WindowsAclOps {
    // Three states: true is a folder, false is something else in its place such as a link or a
    // file, and a missing key means that nothing is there.
    std::map<std::string, bool> existing;
    // Kept apart to tell how a list arrived: with the creation of a folder, or put on one that
    // existed. Both keep the order of the calls.
    std::vector<std::pair<std::string, AccessList>> created, applied;
    std::optional<bool> is_folder(const std::string& path) override {
        auto it = existing.find(path);
        return it == existing.end() ? std::nullopt : std::optional(it->second);
    }
    std::string current_user_sid() override { return "S-1-5-21-1-2-3-1001"; }
    void create_folder(const std::string& path, const AccessList& list) override {
        created.emplace_back(path, list);
        // Remembered as a folder, so that a second create_private on the same path meets it and
        // throws.
        existing[path] = true;
    }
    void apply(const std::string& path, const AccessList& list) override { applied.emplace_back(path, list); }
};

} // namespace

TEST(WindowsFolderAccess, ExplicitListsForUserAndAdministratorFolders) {
    FakeAcl acl;
    WindowsFolderAccess access(acl);
    // The nearest existing ancestor. Creation starts below it, which is why two folders and not
    // three are expected.
    acl.existing["C:\\Users\\Public\\.KolvraneAudio"] = true;
    const std::string user = "S-1-5-21-1-2-3-1001";
    const AccessList user_list{std::nullopt,
                               {{user, AccessRights::FullControl},
                                {kAdministratorsSid, AccessRights::FullControl},
                                {kSystemSid, AccessRights::FullControl},
                                {kEveryoneSid, AccessRights::ReadAndExecute}}};
    // The user has no entry of their own here and falls under Everyone, so they can read and run
    // the contents but not change them.
    const AccessList admin_list{kAdministratorsSid,
                                {{kAdministratorsSid, AccessRights::FullControl},
                                 {kSystemSid, AccessRights::FullControl},
                                 {kEveryoneSid, AccessRights::ReadAndExecute}}};

    access.make_owner_only("C:\\Users\\Public\\.KolvraneAudio\\kestra16\\cache", FolderOwner::User);
    ASSERT_EQ(acl.created.size(), 2u); // the missing parent first, with the same list
    EXPECT_EQ(acl.created[0].first, "C:\\Users\\Public\\.KolvraneAudio\\kestra16");
    EXPECT_EQ(acl.created[1].first, "C:\\Users\\Public\\.KolvraneAudio\\kestra16\\cache");
    EXPECT_EQ(acl.created[1].second, user_list);

    // An existing folder gets the list in place of what it had.
    acl.existing["C:\\Users\\Public\\.KolvraneAudio\\managerserver"] = true;
    access.make_owner_only("C:\\Users\\Public\\.KolvraneAudio\\managerserver", FolderOwner::Administrators);
    // Exactly one: the two folders created before got their lists at creation and needed no apply.
    ASSERT_EQ(acl.applied.size(), 1u);
    EXPECT_EQ(acl.applied[0].second, admin_list);

    // Filled in private (the user and the system), then published.
    acl.created.clear();
    acl.applied.clear();
    access.create_private("C:\\x\\.unpack-1.0");
    // Neither administrators nor Everyone is listed while the folder is being filled. Publishing
    // then replaces this list as a whole, through apply, because the folder exists by then.
    EXPECT_EQ(acl.created.at(0).second,
              (AccessList{std::nullopt,
                          {{user, AccessRights::FullControl}, {kSystemSid, AccessRights::FullControl}}}));
    EXPECT_THROW(access.create_private("C:\\x\\.unpack-1.0"), FolderAccessError);
    access.publish("C:\\x\\.unpack-1.0", FolderOwner::Administrators);
    EXPECT_EQ(acl.applied.at(0).second, admin_list);

    // A link (or file) where the folder belongs stops the installation.
    acl.existing["C:\\x\\link"] = false;
    EXPECT_THROW(access.make_owner_only("C:\\x\\link", FolderOwner::User), FolderAccessError);

    // System plug-in folders made here inherit their parent's list.
    acl.created.clear();
    access.create_folders("C:\\x\\VST3");
    // An empty list stands for no explicit rights, in contrast to the lists of the owner-only
    // folders above.
    EXPECT_EQ(acl.created.at(0).second, AccessList{});
}
