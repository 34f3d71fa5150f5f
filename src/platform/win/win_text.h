/*
 * Converts text between UTF-8 and UTF-16, asking the system converter for the needed length first
 * and filling a string of that size with a second call.
 */
#pragma once
// UTF-8 and the system's UTF-16 texts. Win32 and standard headers only.
#include <windows.h>

#include <string>

namespace platform::win {

inline std::wstring widen(const std::string& s) {
    if (s.empty())
        return {};
    // The length is passed explicitly, so n counts no terminating zero and embedded zeros survive.
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

inline std::string narrow(const wchar_t* w, int len) {
    if (len <= 0)
        return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
    return s;
}

inline std::string narrow(const std::wstring& w) {
    return narrow(w.data(), static_cast<int>(w.size()));
}

} // namespace platform::win
