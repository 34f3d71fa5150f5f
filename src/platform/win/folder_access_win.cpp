// Windows adapter of the folder rules: explicit, protected access lists. Win32 and standard
// headers only.
#include "platform/folder_access.h"

#include "platform/win/win_acl.h"
#include "platform/win/win_text.h"

#include <windows.h>

#include <aclapi.h>

namespace platform {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, DWORD code) {
    throw FolderAccessError(what + " " + path + ": " + win::system_message(code));
}

class NativeWindowsAclOps : public WindowsAclOps {
public:
    // None means that nothing exists at the path. Other failures throw, so a path that cannot be
    // examined is not mistaken for a missing one.
    std::optional<bool> is_folder(const std::string& path) override {
        const DWORD attributes = GetFileAttributesW(win::widen(path).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD code = GetLastError();
            if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
                return std::nullopt;
            fail("Cannot examine", path, code);
        }
        // A junction or directory link carries the directory attribute too, so this test comes
        // first and answers false for it, as for a plain file.
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
            return false;
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }

    std::string current_user_sid() override {
        std::string sid = win::current_user_sid_text();
        if (sid.empty())
            throw FolderAccessError("Cannot read the user of this process: " +
                                    win::system_message(GetLastError()));
        return sid;
    }

    void create_folder(const std::string& path, const AccessList& list) override {
        const std::wstring wide = win::widen(path);
        // Without entries a new folder takes the access it inherits from its parent, and one that
        // is already there stays unchanged.
        if (list.entries.empty()) {
            if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
                fail("Cannot create the folder", path, GetLastError());
            return;
        }
        win::SecurityDescriptor sd(win::sddl_of(list, true));
        if (!sd.get())
            fail("Cannot build the access list for", path, sd.error());
        // The list goes in with the creation itself, so there is no moment in which the new folder
        // has only inherited access.
        SECURITY_ATTRIBUTES sa = sd.attributes();
        if (!CreateDirectoryW(wide.c_str(), &sa)) {
            const DWORD code = GetLastError();
            if (code != ERROR_ALREADY_EXISTS)
                fail("Cannot create the folder", path, code);
            apply(path, list); // somebody was quicker: it gets the list all the same
        }
    }

    void apply(const std::string& path, const AccessList& list) override {
        win::SecurityDescriptor sd(win::sddl_of(list, true));
        if (!sd.get())
            fail("Cannot build the access list for", path, sd.error());
        // `dacl` and `owner` will point into the memory of `sd`, which therefore has to live until
        // SetNamedSecurityInfoW has returned.
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        PSID owner = nullptr;
        if (!GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted) ||
            (list.owner_sid && !GetSecurityDescriptorOwner(sd.get(), &owner, &defaulted)))
            fail("Cannot read the access list for", path, GetLastError());
        // The protected flag keeps the parent's entries out; without it they would be inherited in
        // addition to those of the list. The owner is replaced only when the list names one,
        // otherwise `owner` stays null and its flag is left out.
        SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
        if (owner)
            what |= OWNER_SECURITY_INFORMATION;
        std::wstring wide = win::widen(path);
        const DWORD code =
            SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, what, owner, nullptr, dacl, nullptr);
        if (code != ERROR_SUCCESS)
            fail("Installation stopped: cannot restrict the folder", path, code);
    }
};

} // namespace

bool hand_to_invoking_user(const std::string&) {
    return true;
}

std::shared_ptr<FolderAccess> system_folder_access() {
    // The adapter has no state of its own, so one static object serves every call, and it outlives
    // the call that returns the rules built on it.
    static NativeWindowsAclOps ops;
    return std::make_shared<WindowsFolderAccess>(ops);
}

} // namespace platform
