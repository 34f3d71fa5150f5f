#pragma once
// Access lists of files and folders from the lists of the folder rules. Win32 and standard
// headers only.
#include "platform/folder_access.h"
#include "platform/win/win_text.h"

#include <windows.h>

#include <sddl.h>

#include <string>

namespace platform::win {

/// The system's message for an error code.
inline std::string system_message(DWORD code) {
    char buf[512] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                             buf, sizeof buf, nullptr);
    while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' '))
        buf[--n] = '\0';
    return n ? std::string(buf, n) : "error " + std::to_string(code);
}

/// The list as security descriptor text: protected (nothing inherited from the parent), each
/// entry passed on to the folder's files and sub-folders when `inherit` is true.
inline std::wstring sddl_of(const AccessList& list, bool inherit) {
    std::string text;
    if (list.owner_sid)
        text += "O:" + *list.owner_sid;
    text += "D:P";
    for (const auto& entry : list.entries) {
        // Full control, or read, list and execute (FILE_GENERIC_READ | FILE_GENERIC_EXECUTE).
        const char* rights = entry.rights == AccessRights::FullControl ? "FA" : "0x1200a9";
        text += std::string("(A;") + (inherit ? "OICI" : "") + ";" + rights + ";;;" + entry.sid + ")";
    }
    return widen(text);
}

/// A self-relative security descriptor made from descriptor text; freed with the object.
class SecurityDescriptor {
public:
    explicit SecurityDescriptor(const std::wstring& sddl) {
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &m_sd,
                                                                  nullptr))
            m_error = GetLastError();
    }
    ~SecurityDescriptor() {
        if (m_sd)
            LocalFree(m_sd);
    }
    SecurityDescriptor(const SecurityDescriptor&) = delete;
    SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
    PSECURITY_DESCRIPTOR get() const { return m_sd; }
    DWORD error() const { return m_error; }
    SECURITY_ATTRIBUTES attributes() const {
        SECURITY_ATTRIBUTES sa{};
        sa.nLength = sizeof sa;
        sa.lpSecurityDescriptor = m_sd;
        sa.bInheritHandle = FALSE;
        return sa;
    }

private:
    PSECURITY_DESCRIPTOR m_sd = nullptr;
    DWORD m_error = 0;
};

/// The security identifier of the process's user as text; empty when it cannot be read.
inline std::string current_user_sid_text() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    std::string out;
    if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
        LPWSTR text = nullptr;
        if (ConvertSidToStringSidW(user->User.Sid, &text)) {
            out = narrow(text, static_cast<int>(lstrlenW(text)));
            LocalFree(text);
        }
    }
    CloseHandle(token);
    return out;
}

} // namespace platform::win
