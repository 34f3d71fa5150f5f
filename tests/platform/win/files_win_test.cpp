// Files and folders on Windows: the raw append handle shared by two writers, owner-only files,
// and the access lists of the folder rules applied to real folders and read back.
#include "platform/folder_access.h"
#include "platform/raw_file.h"
#include "win_test_support.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

using namespace wintest;
using platform::AccessList;
using platform::AccessRights;
using platform::FolderAccessError;
using platform::FolderOwner;

namespace {

// Access entries are compared by their exact mask, so both constants spell out file rights, not
// generic bits such as GENERIC_ALL, which the system maps to file rights when it applies a list to
// a file.
constexpr DWORD kFullControl = FILE_ALL_ACCESS;
constexpr DWORD kReadAndExecute = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;

// The defaulted equality covers SID, mask and flags, and comparing vectors of these also compares
// their order. Two lists granting the same rights in a different order are therefore unequal.
struct Ace {
    std::string sid;
    DWORD mask = 0;
    BYTE flags = 0; ///< inheritance flags
    friend bool operator==(const Ace&, const Ace&) = default;
};

// Lets gtest print entries in a failed comparison. The cast to int matters because a BYTE would be
// streamed as a character, and std::dec is restored because std::hex sticks to the stream.
std::ostream& operator<<(std::ostream& out, const Ace& ace) {
    return out << "{" << ace.sid << " 0x" << std::hex << ace.mask << " flags 0x" << int(ace.flags) << std::dec
               << "}";
}

struct Security {
    std::string owner;
    bool is_protected = false;
    std::vector<Ace> aces;
};

// Gives the "S-1-..." text form, or an empty string when the conversion fails. The system
// allocates the text, so it is released with LocalFree once copied.
std::string sid_text(PSID sid) {
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return {};
    std::string out = narrow(text);
    LocalFree(text);
    return out;
}

// Reads owner, protection and allow entries back from the file system. A failed query marks the
// test as failed and returns an empty Security, so callers carry on with no entries instead of
// stopping.
Security read_security(const std::string& path) {
    Security out;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring wide = widen(path);
    // The owner and dacl pointers point into the descriptor returned in sd. They are not freed
    // themselves, and sd may be released only after the last entry has been copied out.
    const DWORD rc = GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                           nullptr, &dacl, nullptr, &sd);
    EXPECT_EQ(rc, DWORD(ERROR_SUCCESS)) << path;
    if (rc != ERROR_SUCCESS)
        return out;
    out.owner = sid_text(owner);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    out.is_protected = (control & SE_DACL_PROTECTED) != 0;
    // When the descriptor holds no list, dacl stays null and the loop is skipped, so aces stays
    // empty.
    for (DWORD k = 0; dacl && k < dacl->AceCount; ++k) {
        void* raw = nullptr;
        GetAce(dacl, k, &raw);
        const auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        // Every kind of entry begins with the same header, so the type can be checked before the
        // rest is used. Entries of other kinds, such as deny entries, are left out of the result.
        if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        // SidStart is merely the first DWORD of a SID of variable length stored inside the entry,
        // hence its address is passed on as the SID.
        out.aces.push_back({sid_text(const_cast<DWORD*>(&ace->SidStart)), ace->Mask, ace->Header.AceFlags});
    }
    LocalFree(sd);
    return out;
}

// The entries a list gives the object it is set on.
std::vector<Ace> expected_aces(const AccessList& list, BYTE flags) {
    std::vector<Ace> out;
    // Keeps the order of the list, since the comparison depends on it. Any right other than
    // FullControl is expected as read and execute.
    for (const auto& e : list.entries)
        out.push_back({e.sid, e.rights == AccessRights::FullControl ? kFullControl : kReadAndExecute, flags});
    return out;
}

std::string user_sid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    // The first call has no buffer and only reports the size needed; the second fills a buffer of
    // that size. The SID in TOKEN_USER points into this same buffer, so it must be turned into
    // text before the buffer goes away.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    return sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

// Whether the system keeps the lists as they are set. Wine does not: it turns the entries of the
// file's user and of everyone into Unix permission bits and makes a list up from those (with the
// system's full control, and the Unix owner's always) when asked; owners, other entries and the
// protection are lost. So the lists compared there are those that grant the user full control.
bool keeps_whole_lists() {
    // A static local, so the probe folder is made and read back once per process and later calls
    // reuse the answer. Protection, owner and number of entries must all have survived for the
    // lists to count as kept.
    static const bool kept = [] {
        TempFolder probe;
        const AccessList list = platform::windows_folder_access_list(FolderOwner::Administrators, user_sid());
        platform::system_folder_access()->make_owner_only(probe.file("probe"), FolderOwner::Administrators);
        const auto security = read_security(probe.file("probe"));
        return security.is_protected && security.owner == platform::kAdministratorsSid &&
               security.aces.size() == list.entries.size();
    }();
    return kept;
}

// The entries that the system keeps in any case: those of the user and of everyone.
std::vector<Ace> kept(std::vector<Ace> aces) {
    // Has to be applied to both sides of a comparison, or entries dropped from one would show up
    // as a difference. It filters on Windows as well; the unfiltered comparison is made where
    // keeps_whole_lists() holds.
    const std::string user = user_sid();
    std::erase_if(aces, [&](const Ace& a) { return a.sid != user && a.sid != platform::kEveryoneSid; });
    return aces;
}

// Files and subfolders made inside a folder both take over entries with these flags. Entries set
// directly on a file are expected with flags 0, as a file has nothing to pass them on to.
constexpr BYTE kInherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
constexpr const char* kNoWholeLists =
    "Wine keeps no access lists: only the user's and everyone's rights, as Unix permission bits";

} // namespace

TEST(RawFile, TwoWritersAppendWithoutOverwritingAndACutLeavesNoGap) {
    TempFolder folder;
    const std::string path = folder.file("log.txt");
    platform::RawFile a, b;
    ASSERT_TRUE(a.open_rw(path));
    ASSERT_TRUE(b.open_rw(path)); // both open at once: the shared mode
    ASSERT_TRUE(a.write("one;"));
    ASSERT_TRUE(b.write("two;"));
    ASSERT_TRUE(a.write("three;"));
    EXPECT_EQ(read_file(path), "one;two;three;");
    ASSERT_TRUE(a.replace_contents("cut;"));
    // b's previous write ended at byte 8 and the file is now 4 bytes long. Writing at a remembered
    // position would leave a gap of 4 bytes; appending at the current end gives 4 + 6 = 10 bytes.
    ASSERT_TRUE(b.write("after;"));
    EXPECT_EQ(read_file(path), "cut;after;");
    EXPECT_EQ(b.size(), 10);
    std::string head;
    ASSERT_TRUE(b.read_from_start(head, 4));
    EXPECT_EQ(head, "cut;");
    ASSERT_TRUE(b.write("end"));
    EXPECT_EQ(read_file(path), "cut;after;end") << "a read keeps writes at the end";
    // Readers and writers do not keep the file from being removed.
    EXPECT_TRUE(DeleteFileW(widen(path).c_str()));
}

TEST(RawFile, OneHandleHoldsTheLockOthersStillReadItsWordsAndClosingReleasesIt) {
    TempFolder folder;
    const std::string path = folder.file("installation.lock");
    platform::RawFile holder, other;
    ASSERT_TRUE(holder.open_rw(path));
    ASSERT_TRUE(other.open_rw(path));
    ASSERT_TRUE(holder.try_lock());
    ASSERT_TRUE(holder.replace_contents("An update from kolvrane-cli\n"));
    // Both handles belong to this process, so the refusal shows that the lock is held per handle,
    // not per process.
    EXPECT_FALSE(other.try_lock());
    std::string words;
    // Asks for up to 100 bytes although the file holds 28: a read that meets the end early still
    // succeeds and returns what is there.
    ASSERT_TRUE(other.read_from_start(words, 100));
    EXPECT_EQ(words, "An update from kolvrane-cli\n");
    holder.close();
    EXPECT_TRUE(other.try_lock());
}

TEST(RawFile, CreateNewRefusesAnExistingFileAndReplaceLeavesNoTemporaryFile) {
    TempFolder folder;
    const std::string path = folder.file("store.json");
    platform::RawFile first, second;
    ASSERT_TRUE(first.create_new(path, 0644));
    EXPECT_FALSE(second.create_new(path, 0644));
    first.close();
    // Success is an empty string; a failure comes back as text, as the missing parent folder below
    // shows, not as an exception.
    EXPECT_EQ(platform::replace_file(path, "{\"v\":2}", 0600), "");
    EXPECT_EQ(read_file(path), "{\"v\":2}");
    const std::string error = platform::replace_file(folder.file("missing\\store.json"), "x", 0644);
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(widen(folder.file("*")).c_str(), &found);
    int count = 0;
    for (BOOL more = search != INVALID_HANDLE_VALUE; more; more = FindNextFileW(search, &found))
        if (found.cFileName[0] != L'.')
            ++count;
    FindClose(search);
    EXPECT_EQ(count, 1) << "only store.json";
}

TEST(RawFile, OwnerOnlyFilesShutEveryoneElseOutAndSharedOnesGetTheFoldersList) {
    TempFolder folder;
    platform::RawFile secret, shared;
    ASSERT_TRUE(secret.create_new(folder.file("secret"), 0600));
    ASSERT_TRUE(shared.create_new(folder.file("shared"), 0666));
    EXPECT_EQ(kept(read_security(folder.file("secret")).aces),
              kept(expected_aces(platform::windows_private_access_list(user_sid()), 0)));
    // The shared mode: what any file made in the folder gets.
    HANDLE h =
        CreateFileW(widen(folder.file("plain")).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    CloseHandle(h);
    // What a new file inherits depends on where the temporary folder lies, so the shared file is
    // compared with an ordinary one made beside it, not with a fixed list.
    const auto other = read_security(folder.file("shared"));
    EXPECT_FALSE(other.is_protected);
    EXPECT_EQ(other.aces, read_security(folder.file("plain")).aces);
}

// gtest builds a new fixture for each test, so every test starts with its own temporary folder.
class FolderRules : public testing::Test {
protected:
    TempFolder folder;
    std::shared_ptr<platform::FolderAccess> access = platform::system_folder_access();
    std::string user = user_sid();
};

TEST_F(FolderRules, MakeOwnerOnlyCreatesEachMissingFolderWithTheList) {
    const std::string top = folder.file("Kolvrane"), deep = top + "\\Panels\\1.2.0";
    access->make_owner_only(deep, FolderOwner::User);
    const auto list = platform::windows_folder_access_list(FolderOwner::User, user);
    // All three levels were missing, so each must carry the list itself, not just the deepest one.
    for (const auto& path : {top, top + "\\Panels", deep}) {
        EXPECT_EQ(kept(read_security(path).aces), kept(expected_aces(list, kInherit))) << path;
    }
    // Everyone reads and runs, nothing more.
    for (const auto& ace : read_security(deep).aces) {
        if (ace.sid == platform::kEveryoneSid) {
            // FILE_DELETE_CHILD belongs here because on a folder it allows deleting entries
            // whatever their own lists say.
            EXPECT_EQ(ace.mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | WRITE_DAC |
                                  WRITE_OWNER | DELETE | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA),
                      0u);
        }
    }
}

TEST_F(FolderRules, AnExistingWideFolderIsTightenedAndItsEntriesTakeTheListOver) {
    const std::string wide = folder.file("Cache");
    // Open to everyone, as a folder made by somebody else might be.
    {
        PSECURITY_DESCRIPTOR sd = nullptr;
        // A protected list with one entry: full control for everyone, inherited by files and
        // subfolders.
        ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;WD)", SDDL_REVISION_1, &sd,
                                                             nullptr);
        SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
        ASSERT_TRUE(CreateDirectoryW(widen(wide).c_str(), &sa));
        LocalFree(sd);
    }
    // Written before the folder is tightened, so the file starts out with the wide entry inherited
    // from it.
    write_file(wide + "\\inside.bin", "x");
    access->make_owner_only(wide, FolderOwner::User);
    const auto list = platform::windows_folder_access_list(FolderOwner::User, user);
    EXPECT_EQ(kept(read_security(wide).aces), kept(expected_aces(list, kInherit)));
    if (!keeps_whole_lists())
        GTEST_SKIP() << "Wine passes no changed list on to the entries already in a folder";
    // The exact comparison also proves that the wide entry is gone. INHERITED_ACE marks entries
    // that came from the parent.
    EXPECT_EQ(read_security(wide + "\\inside.bin").aces, expected_aces(list, INHERITED_ACE));
}

TEST_F(FolderRules, PrivateFoldersArePublishedWithTheList) {
    const std::string staging = folder.file("staging");
    access->create_private(staging);
    EXPECT_EQ(kept(read_security(staging).aces),
              kept(expected_aces(platform::windows_private_access_list(user), kInherit)));
    // An existing folder is refused, even one that this same call created a moment ago.
    EXPECT_THROW(access->create_private(staging), FolderAccessError);
    access->publish(staging, FolderOwner::User);
    EXPECT_EQ(kept(read_security(staging).aces),
              kept(expected_aces(platform::windows_folder_access_list(FolderOwner::User, user), kInherit)));
}

TEST_F(FolderRules, TheWholeListsAreKeptWithTheirOwnersAndProtection) {
    if (!keeps_whole_lists())
        GTEST_SKIP() << kNoWholeLists;
    const std::string mine = folder.file("Panels"), service = folder.file("Server"),
                      staging = folder.file("new");
    access->make_owner_only(mine, FolderOwner::User);
    access->make_owner_only(service, FolderOwner::Administrators);
    access->create_private(staging);
    platform::RawFile secret;
    ASSERT_TRUE(secret.create_new(folder.file("secret"), 0600));
    struct Case {
        std::string path;
        AccessList list;
        BYTE flags;
    };
    const Case cases[] = {
        {mine, platform::windows_folder_access_list(FolderOwner::User, user), kInherit},
        {service, platform::windows_folder_access_list(FolderOwner::Administrators, user), kInherit},
        {staging, platform::windows_private_access_list(user), kInherit},
        {folder.file("secret"), platform::windows_private_access_list(user), 0},
    };
    for (const auto& c : cases) {
        const auto s = read_security(c.path);
        EXPECT_TRUE(s.is_protected) << c.path;
        EXPECT_EQ(s.aces, expected_aces(c.list, c.flags)) << c.path;
        // A list may leave the owner open; then only protection and entries are checked.
        if (c.list.owner_sid) {
            EXPECT_EQ(s.owner, *c.list.owner_sid) << c.path;
        }
    }
}

TEST_F(FolderRules, NoFolderAndLinksAreRefusedAndPlainFoldersInheritTheirParents) {
    write_file(folder.file("file"), "x");
    EXPECT_THROW(access->make_owner_only(folder.file("file"), FolderOwner::User), FolderAccessError);
    const std::string plugins = folder.file("VST3\\Kolvrane");
    // Creates the missing VST3 parent too. Unlike make_owner_only, it leaves the folder
    // unprotected, so entries from above still apply.
    access->create_folders(plugins);
    EXPECT_TRUE(file_exists(plugins));
    EXPECT_FALSE(read_security(plugins).is_protected);
    EXPECT_TRUE(access->make_shared_root(folder.path()));

    const std::string target = folder.file("target"), link = folder.file("link");
    CreateDirectoryW(widen(target).c_str(), nullptr);
    if (!CreateSymbolicLinkW(widen(link).c_str(), widen(target).c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        GTEST_SKIP() << "Wine makes no folder links here (error " << GetLastError() << ")";
    if (GetFileAttributesW(widen(link).c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "Wine's CreateSymbolicLinkW reports success and makes no link";
    // The link's target is a plain folder that would be accepted under its own path, so the
    // refusal is due to the link.
    EXPECT_THROW(access->make_owner_only(link, FolderOwner::User), FolderAccessError);
}
