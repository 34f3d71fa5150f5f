// Windows adapter for the registry seam, in the 64-bit view. Win32 and standard headers only.
#include "platform/registry.h"

#include "platform/win/win_text.h"

#include <windows.h>

namespace platform {

namespace {

// Lists subkeys, reads text values and deletes key trees under the machine or user hive. Each
// operation opens its own Key, which closes on return or throw, so no handle outlives a call. A
// missing key or value is a normal answer when reading strings or deleting, but listing the
// subkeys of a missing key throws. Other failures become RegistryError with the path and, for
// system errors, the code.
HKEY root_of(RegistryHive hive) {
    return hive == RegistryHive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

std::string fail_text(const char* what, const std::string& path, LONG code) {
    return std::string(what) + " " + path + ": error " + std::to_string(code);
}

// Owns one open registry key. The constructor does not throw, so callers check status() before
// they use get().
class Key {
public:
    Key(RegistryHive hive, const std::string& path, REGSAM access) {
        // The 64-bit view is forced so that a 32-bit build is not redirected to WOW6432Node.
        m_status =
            RegOpenKeyExW(root_of(hive), win::widen(path).c_str(), 0, access | KEY_WOW64_64KEY, &m_key);
    }
    ~Key() {
        if (m_status == ERROR_SUCCESS)
            RegCloseKey(m_key);
    }
    // A copy would close the same handle twice.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    LONG status() const { return m_status; }
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
    LONG m_status = ERROR_INVALID_HANDLE;
};

class WindowsRegistry : public Registry {
public:
    std::vector<std::string> subkeys(RegistryHive hive, const std::string& path) override {
        Key key(hive, path, KEY_READ);
        if (key.status() != ERROR_SUCCESS)
            throw RegistryError(fail_text("Cannot open", path, key.status()));
        std::vector<std::string> out;
        for (DWORD index = 0;; ++index) {
            wchar_t name[256];
            // Set again on each pass: the call takes the room including the terminator and
            // overwrites it with the name's length without one. Key names have at most 255
            // characters, so 256 is enough.
            DWORD length = 256;
            const LONG r = RegEnumKeyExW(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (r == ERROR_NO_MORE_ITEMS)
                break;
            if (r != ERROR_SUCCESS)
                throw RegistryError(fail_text("Cannot read", path, r));
            out.push_back(win::narrow(name, static_cast<int>(length)));
        }
        return out;
    }

    std::optional<std::vector<std::string>> strings(RegistryHive hive, const std::string& path,
                                                    const std::string& name) override {
        Key key(hive, path, KEY_QUERY_VALUE);
        if (key.status() == ERROR_FILE_NOT_FOUND)
            return std::nullopt;
        if (key.status() != ERROR_SUCCESS)
            throw RegistryError(fail_text("Cannot open", path, key.status()));
        const std::wstring value_name = win::widen(name);
        DWORD type = 0, size = 0;
        // With no data buffer this only fetches type and size, so a missing or non-text value is
        // sorted out before anything is allocated.
        LONG r = RegQueryValueExW(key.get(), value_name.c_str(), nullptr, &type, nullptr, &size);
        if (r == ERROR_FILE_NOT_FOUND)
            return std::nullopt;
        if (r != ERROR_SUCCESS)
            throw RegistryError(fail_text("Cannot read", path + "\\" + name, r));
        if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ)
            throw RegistryError(path + "\\" + name + " is no text value");
        // size is in bytes, and two spare characters leave room for a little growth between the
        // calls: 10 bytes give 5 + 2 = 7 characters.
        std::wstring data(size / sizeof(wchar_t) + 2, L'\0');
        DWORD got = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        r = RegQueryValueExW(key.get(), value_name.c_str(), nullptr, &type,
                             reinterpret_cast<BYTE*>(data.data()), &got);
        if (r != ERROR_SUCCESS)
            throw RegistryError(fail_text("Cannot read", path + "\\" + name, r));
        // Drops the spare characters, using the byte count the second call reported.
        data.resize(got / sizeof(wchar_t));
        std::vector<std::string> out;
        if (type != REG_MULTI_SZ) {
            // c_str() ends the text at the first null, so a stored terminator does not become part
            // of the result. REG_EXPAND_SZ text is returned with its %NAME% parts unexpanded.
            out.push_back(win::narrow(std::wstring(data.c_str())));
            return out;
        }
        size_t start = 0;
        // An empty string marks the end of the list. For a, 0, b, c, 0, 0 the starts are 0 and 2,
        // giving "a" and "bc", and the null at 5 stops the loop.
        while (start < data.size() && data[start] != L'\0') {
            const size_t end = data.find(L'\0', start);
            // The last string may lack its terminator; it then runs to the end of the data, and
            // start moves past the size and ends the loop.
            const size_t stop = end == std::wstring::npos ? data.size() : end;
            out.push_back(win::narrow(data.substr(start, stop - start)));
            start = stop + 1;
        }
        return out;
    }

    bool delete_tree(RegistryHive hive, const std::string& path) override {
        // Deletion works from the parent: Software\A\B splits into Software\A and B. Without a
        // backslash the parent is empty, which opens the hive's root.
        const auto slash = path.rfind('\\');
        const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
        const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
        Key key(hive, parent, KEY_ALL_ACCESS);
        if (key.status() == ERROR_FILE_NOT_FOUND)
            return false;
        if (key.status() != ERROR_SUCCESS)
            throw RegistryError(fail_text("Cannot open", parent, key.status()));
        const std::wstring wide_leaf = win::widen(leaf);
        LONG r = RegDeleteTreeW(key.get(), wide_leaf.c_str());
        if (r == ERROR_FILE_NOT_FOUND)
            return false;
        // Removes the key itself in case it is still there after its contents are gone. The view
        // flag is repeated because this call takes its own.
        if (r == ERROR_SUCCESS)
            r = RegDeleteKeyExW(key.get(), wide_leaf.c_str(), KEY_WOW64_64KEY, 0);
        // Not found is fine here, as the tree deletion may already have taken the key along.
        if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND)
            throw RegistryError(fail_text("Cannot delete", path, r));
        return true;
    }
};

} // namespace

Registry& system_registry() {
    // Built on first use and shared by all callers; it has no data members, so calls share no
    // state through it.
    static WindowsRegistry registry;
    return registry;
}

} // namespace platform
